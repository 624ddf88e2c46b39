/*
 * Cuts recordings into MP4 without decoding. CutChannel reads each overlapping segment's fragments
 * and collects its samples into a CutTrack at 90 kHz. Consecutive samples at adjacent offsets of
 * one file are grouped into chunks. ProgressiveMp4 and FragmentedMp4 then write the box headers
 * with the Boxes writer and lay them out as made pieces between parts of the recorded files. Both
 * layouts put chunks in the timeline order that ChunkOrder gives and read the sample and chunk
 * indexes CutChannel set up.
 */
#include "mp4_cut.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "channel_names.h"
#include "mp4_fragments.h"

namespace twincam::serve {
namespace {

using common::WallClock;

constexpr uint32_t kMovieTimescale = 1000;
constexpr uint32_t kKeyFlags = 0x02000000;     // depends on no other sample
constexpr uint32_t kNotKeyFlags = 0x01010000;  // depends on others; not a sync sample

// Boxes written in order, each one's size filled in as it closes.
class Boxes {
public:
    // Reserves a four-byte size and notes where it is; End patches it, so boxes nest like a stack
    // and each Begin needs one End.
    void Begin(const char *type) {
        open_.push_back(out_.size());
        U32(0);
        out_.append(type, 4);
    }
    // A full box: the version in the top byte, then 24 bits of flags.
    void Full(const char *type, uint8_t version, uint32_t flags) {
        Begin(type);
        U32(static_cast<uint32_t>(version) << 24 | flags);
    }
    void End() {
        const size_t at = open_.back();
        open_.pop_back();
        const auto size = static_cast<uint32_t>(out_.size() - at);
        // Patches the size big-endian; a 264-byte box gets 00 00 01 08.
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(size >> (24 - 8 * i));
    }
    void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { U8(v >> 8), U8(v & 0xff); }
    void U32(uint32_t v) { U16(v >> 16), U16(v & 0xffff); }
    void U64(uint64_t v) { U32(static_cast<uint32_t>(v >> 32)), U32(static_cast<uint32_t>(v)); }
    void Zeros(size_t n) { out_.append(n, '\0'); }
    void Bytes(const std::string &b) { out_ += b; }
    void Matrix() {
        // The identity matrix: 16.16 fixed-point ones, and 0x40000000 as the 2.30 one in the last
        // place.
        for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) U32(v);
    }
    std::string Take() { return std::move(out_); }
    size_t size() const { return out_.size(); }

private:
    std::string out_;
    std::vector<size_t> open_;
};

// 0.5 s becomes 45000 ticks, rounded to the nearest.
int64_t Ticks(double seconds) { return std::llround(seconds * kCutTimescale); }
// Converts 90 kHz ticks to milliseconds, truncating: 90000 becomes 1000.
uint32_t MovieTime(int64_t ticks) { return static_cast<uint32_t>(ticks * kMovieTimescale / kCutTimescale); }
// The length as played: the lead plus the samples from shownFrom on. Lead 9000, End 900000 and
// shownFrom 18000 give 891000.
int64_t Shown(const CutTrack &t) { return t.lead + t.End() - t.shownFrom; }

// Each distinct sample entry is stored once; the sample's index into entries is returned.
uint16_t EntryIndex(CutTrack *track, const std::string &entry) {
    const auto found = std::find(track->entries.begin(), track->entries.end(), entry);
    if (found != track->entries.end()) return static_cast<uint16_t>(found - track->entries.begin());
    track->entries.push_back(entry);
    // In a visual sample entry, width and height follow the 8-byte box header and 24 bytes of
    // fixed fields, at offsets 32 to 35. Only the first entry long enough sets them.
    if (entry.size() >= 36 && track->width == 0) {  // an avc1 entry's width and height
        const auto *p = reinterpret_cast<const uint8_t *>(entry.data());
        track->width = static_cast<uint16_t>(p[32] << 8 | p[33]);
        track->height = static_cast<uint16_t>(p[34] << 8 | p[35]);
    }
    return static_cast<uint16_t>(track->entries.size() - 1);
}

// Appends one segment's samples captured before `to`; seconds are counted from `from`.
void AddSegment(const std::string &path, const SegmentSummary &segment, const Mp4Fragments &read,
                WallClock::time_point from, double to, double *firstAt, CutTrack *track) {
    const uint16_t entry = EntryIndex(track, read.sampleEntry);
    const double startsAt = std::chrono::duration<double>(segment.start - from).count();
    auto shared = std::make_shared<const std::string>(path);
    for (const Mp4Sample &s : read.samples) {
        // The sample's capture time in seconds after from. A segment starting 2 s after from, with
        // dts 180000, firstDts 90000 and timescale 90000, gives 3.0.
        const double at = startsAt + static_cast<double>(s.dts - read.firstDts) / read.timescale;
        if (at >= to) break;
        // Until the first key frame is kept, all earlier samples are skipped.
        if (track->samples.empty() && !s.key) continue;  // a cut begins on a key frame
        if (track->samples.empty()) *firstAt = at;
        // Times count from the first kept sample, so it gets dts 0; firstAt is negative when that
        // key frame came before from.
        int64_t dts = Ticks(at - *firstAt);
        if (!track->samples.empty()) {
            CutTrack::Sample &last = track->samples.back();
            if (dts <= last.dts) continue;  // nothing twice, nothing out of order
            // The previous sample's duration is reset to the gap, so a pause between segments
            // lengthens the last frame instead of leaving a hole.
            last.duration = static_cast<uint32_t>(dts - last.dts);
        }
        // Converts from the file's timescale to 90 kHz: 40 at 1000 becomes 3600.
        const auto duration = static_cast<uint32_t>(static_cast<uint64_t>(s.duration) * kCutTimescale / read.timescale);
        const auto cts = static_cast<int32_t>(static_cast<int64_t>(s.cts) * kCutTimescale / read.timescale);
        // A duration is at least one tick, so no stts run has a zero delta.
        track->samples.push_back({dts, std::max<uint32_t>(duration, 1), s.size, cts, s.key, entry});
        CutTrack::Chunk *chunk = track->chunks.empty() ? nullptr : &track->chunks.back();
        // A new chunk starts when the bytes are not contiguous or the path pointer differs. Each
        // call makes its own path pointer, so two segments never share a chunk.
        if (chunk == nullptr || chunk->path != shared || chunk->offset + chunk->bytes != s.offset) {
            track->chunks.push_back({shared, s.offset, 0, track->samples.size() - 1, 0});
            chunk = &track->chunks.back();
        }
        chunk->bytes += s.size;
        ++chunk->count;
    }
}

}  // namespace

bool CutChannel(const Recordings &recordings, int channel, WallClock::time_point from, double seconds, CutTrack *track,
                std::string *why) {
    *track = CutTrack{};
    const auto to = from + common::WallSeconds(seconds);
    const auto segments = recordings.Overlapping(channel, from, to);
    double firstAt = 0;
    // Until a sample is kept, each segment is read from the fragment that KeyFragmentAt(from)
    // picks; after that, from its start.
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto &[path, segment] = segments[i];
        Mp4Fragments read;
        std::string error;
        // A segment retention took meanwhile is not there: the cut holds the rest.
        if (!ReadFragments(path, track->samples.empty() ? segment.KeyFragmentAt(from) : 0, &read, &error)) continue;
        // seconds serves as `to`, since AddSegment counts times from `from`.
        AddSegment(path, segment, read, from, seconds, &firstAt, track);
    }
    if (track->samples.empty()) {
        *why = "nothing of " + ChannelName(channel) + " is recorded in that span";
        return false;
    }
    // Shown from the frame captured nearest the asked instant; where recording began later, after a lead.
    const int64_t asked = Ticks(-firstAt);
    track->shownFrom = 0;
    for (const CutTrack::Sample &s : track->samples) {
        // The first sample whose midpoint lies past asked. With 3600-tick samples and asked
        // 108000, the one at 104400 (midpoint 106200) is passed over and the one at 108000 is
        // chosen. If none is, shownFrom stays 0.
        if (s.dts + static_cast<int64_t>(s.duration / 2) > asked) {
            track->shownFrom = s.dts;
            break;
        }
    }
    // A first sample 2.5 s after from gives a lead of 225000 ticks with nothing shown.
    track->lead = firstAt > 0 ? Ticks(firstAt) : 0;
    return true;
}

// Empty pieces are skipped, so starts rise strictly and the upper_bound search in CutBody lands on
// exactly one piece.
void CutLayout::Add(CutPiece piece) {
    if (piece.length <= 0) return;
    starts.push_back(size);
    size += piece.length;
    pieces.push_back(std::move(piece));
}

namespace {

// The major brand is iso6 for a fragmented file and isom otherwise, with minor version 0x200.
void Ftyp(Boxes &b, bool fragmented) {
    b.Begin("ftyp");
    b.Bytes(fragmented ? "iso6" : "isom");
    b.U32(0x200);
    for (const char *brand : {"isom", "iso6", "avc1", "mp41"}) b.Bytes(brand);
    b.End();
}

// The movie lasts as long as the longest shown track, in milliseconds; the last field is the next
// free track id, one past the count.
void Mvhd(Boxes &b, const std::vector<CutTrack> &tracks) {
    int64_t longest = 0;
    for (const CutTrack &t : tracks) longest = std::max(longest, Shown(t));
    b.Full("mvhd", 0, 0);
    b.U32(0), b.U32(0), b.U32(kMovieTimescale), b.U32(MovieTime(longest));
    // Rate 1.0 and volume 1.0, then reserved zeros.
    b.U32(0x10000), b.U16(0x100), b.Zeros(10);
    b.Matrix();
    b.Zeros(24);
    b.U32(static_cast<uint32_t>(tracks.size() + 1));
    b.End();
}

// The edit list: an empty edit for a lead, then the samples from the one shown first.
void Edits(Boxes &b, const CutTrack &t) {
    b.Begin("edts");
    b.Full("elst", 0, 0);
    b.U32(t.lead > 0 ? 2 : 1);
    // An empty edit (media time -1) lasting the lead, at rate 1.0.
    if (t.lead > 0) b.U32(MovieTime(t.lead)), b.U32(0xffffffff), b.U32(0x10000);
    // Plays from media time shownFrom (in 90 kHz ticks) to the end; the duration is in movie
    // milliseconds.
    b.U32(MovieTime(t.End() - t.shownFrom)), b.U32(static_cast<uint32_t>(t.shownFrom)), b.U32(0x10000);
    b.End();
    b.End();
}

// Collapses equal consecutive values into (count, value) pairs: 3600, 3600 and 3000 give (2, 3600)
// and (1, 3000).
template <typename Each>
void RunLength(Boxes &b, const char *type, uint8_t version, size_t count, const Each &value) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = value(i);
        if (!runs.empty() && runs.back().second == v) {
            ++runs.back().first;
        } else {
            runs.emplace_back(1, v);
        }
    }
    b.Full(type, version, 0);
    b.U32(static_cast<uint32_t>(runs.size()));
    for (const auto &[n, v] : runs) b.U32(n), b.U32(v);
    b.End();
}

// The sample tables: full for a progressive file (chunkAt: each chunk's
// place in it), empty for a fragmented one.
void Stbl(Boxes &b, const CutTrack &t, const std::vector<int64_t> *chunkAt) {
    b.Begin("stbl");
    b.Full("stsd", 0, 0);
    b.U32(static_cast<uint32_t>(t.entries.size()));
    for (const std::string &e : t.entries) b.Bytes(e);
    b.End();
    const std::vector<CutTrack::Sample> none;
    // A fragmented file's tables are empty: stts, stsz and co64 get no entries, and stss and ctts
    // are omitted.
    const std::vector<CutTrack::Sample> &s = chunkAt != nullptr ? t.samples : none;
    RunLength(b, "stts", 0, s.size(), [&s](size_t i) { return s[i].duration; });
    // ctts is written as version 1, whose offsets are signed, and only when some sample has a
    // nonzero one.
    if (std::any_of(s.begin(), s.end(), [](const CutTrack::Sample &x) { return x.cts != 0; })) {
        RunLength(b, "ctts", 1, s.size(), [&s](size_t i) { return static_cast<uint32_t>(s[i].cts); });
    }
    if (chunkAt != nullptr) {
        b.Full("stss", 0, 0);
        b.U32(static_cast<uint32_t>(std::count_if(s.begin(), s.end(), [](const CutTrack::Sample &x) { return x.key; })));
        for (size_t i = 0; i < s.size(); ++i) {
            // stss numbers samples from 1.
            if (s[i].key) b.U32(static_cast<uint32_t>(i + 1));
        }
        b.End();
    }
    b.Full("stsc", 0, 0);
    std::vector<std::array<uint32_t, 3>> runs;  // first chunk, samples per chunk, entry
    for (size_t c = 0; chunkAt != nullptr && c < t.chunks.size(); ++c) {
        const std::array<uint32_t, 3> run{static_cast<uint32_t>(c + 1), static_cast<uint32_t>(t.chunks[c].count),
                                          static_cast<uint32_t>(t.samples[t.chunks[c].first].entry + 1u)};
        // A run starts only where samples per chunk or the entry changes: chunks of 30, 30 and 12
        // give (1, 30, e) and (3, 12, e).
        if (runs.empty() || runs.back()[1] != run[1] || runs.back()[2] != run[2]) runs.push_back(run);
    }
    b.U32(static_cast<uint32_t>(runs.size()));
    for (const auto &r : runs) b.U32(r[0]), b.U32(r[1]), b.U32(r[2]);
    b.End();
    b.Full("stsz", 0, 0);
    // A sample size of 0 means each sample's size follows.
    b.U32(0), b.U32(static_cast<uint32_t>(s.size()));
    for (const CutTrack::Sample &x : s) b.U32(x.size);
    b.End();
    b.Full("co64", 0, 0);
    b.U32(chunkAt != nullptr ? static_cast<uint32_t>(chunkAt->size()) : 0);
    // co64 takes 64-bit offsets, so samples may lie past 4 GiB.
    for (size_t c = 0; chunkAt != nullptr && c < chunkAt->size(); ++c) b.U64(static_cast<uint64_t>((*chunkAt)[c]));
    b.End();
    b.End();
}

void Trak(Boxes &b, const CutTrack &t, uint32_t id, const std::vector<int64_t> *chunkAt) {
    b.Begin("trak");
    // Flags 3 mark the track enabled and in the movie; width and height go in 16.16 fixed point.
    b.Full("tkhd", 0, 3);
    b.U32(0), b.U32(0), b.U32(id), b.U32(0), b.U32(MovieTime(Shown(t)));
    b.Zeros(8), b.U16(0), b.U16(0), b.U16(0), b.U16(0);
    b.Matrix();
    b.U32(static_cast<uint32_t>(t.width) << 16), b.U32(static_cast<uint32_t>(t.height) << 16);
    b.End();
    Edits(b, t);
    b.Begin("mdia");
    b.Full("mdhd", 0, 0);
    // A fragmented file's duration is 0 here; its fragments carry the times.
    b.U32(0), b.U32(0), b.U32(kCutTimescale), b.U32(static_cast<uint32_t>(chunkAt != nullptr ? t.End() : 0));
    b.U16(0x55c4), b.U16(0);  // "und"
    b.End();
    b.Full("hdlr", 0, 0);
    // The handler name ends with its NUL, 13 bytes.
    b.U32(0), b.Bytes("vide"), b.Zeros(12), b.Bytes(std::string("VideoHandler", 13));
    b.End();
    b.Begin("minf");
    b.Full("vmhd", 0, 1);
    b.Zeros(8);
    b.End();
    b.Begin("dinf");
    b.Full("dref", 0, 0);
    b.U32(1);
    // Flag 1: the media is in this same file.
    b.Full("url ", 0, 1);
    b.End();
    b.End();
    b.End();
    Stbl(b, t, chunkAt);
    b.End();
    b.End();
    b.End();
}

// Every track's chunks in the order of their time on the cut's timeline, so that tracks interleave.
std::vector<std::pair<size_t, size_t>> ChunkOrder(const std::vector<CutTrack> &tracks) {
    // Each chunk is keyed by the shown time of its first sample. The stable sort keeps each
    // track's chunks in order and puts the lower track first on a tie.
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t t = 0; t < tracks.size(); ++t) {
        for (size_t c = 0; c < tracks[t].chunks.size(); ++c) order.emplace_back(t, c);
    }
    const auto at = [&tracks](const std::pair<size_t, size_t> &tc) {
        const CutTrack &t = tracks[tc.first];
        return t.lead + t.samples[t.chunks[tc.second].first].dts - t.shownFrom;
    };
    std::stable_sort(order.begin(), order.end(), [&at](const auto &a, const auto &b) { return at(a) < at(b); });
    return order;
}

CutPiece Made(std::string bytes) {
    const auto length = static_cast<int64_t>(bytes.size());
    return {std::make_shared<const std::string>(std::move(bytes)), nullptr, 0, length};
}

CutPiece FilePart(const CutTrack::Chunk &c) { return {nullptr, c.path, c.offset, c.bytes}; }

// The box size counts its 8-byte header, so 1000 bytes of samples give 1008. Past 32 bits, size 1
// is followed by a 64-bit size that counts the 16-byte header.
std::string MdatHeader(int64_t bytes) {
    Boxes b;
    if (bytes + 8 <= static_cast<int64_t>(UINT32_MAX)) {
        b.U32(static_cast<uint32_t>(bytes + 8)), b.Bytes("mdat");
    } else {
        b.U32(1), b.Bytes("mdat"), b.U64(static_cast<uint64_t>(bytes + 16));
    }
    return b.Take();
}

std::string Moov(const std::vector<CutTrack> &tracks, const std::vector<std::vector<int64_t>> *chunkAt) {
    Boxes b;
    b.Begin("moov");
    Mvhd(b, tracks);
    for (size_t t = 0; t < tracks.size(); ++t) {
        Trak(b, tracks[t], static_cast<uint32_t>(t + 1), chunkAt != nullptr ? &(*chunkAt)[t] : nullptr);
    }
    if (chunkAt == nullptr) {
        b.Begin("mvex");
        for (size_t t = 0; t < tracks.size(); ++t) {
            b.Full("trex", 0, 0);
            b.U32(static_cast<uint32_t>(t + 1)), b.U32(1), b.U32(0), b.U32(0), b.U32(0);
            b.End();
        }
        b.End();
    }
    b.End();
    return b.Take();
}

}  // namespace

CutLayout ProgressiveMp4(const std::vector<CutTrack> &tracks) {
    const auto order = ChunkOrder(tracks);
    int64_t mdatBytes = 0;
    for (const auto &[t, c] : order) mdatBytes += tracks[t].chunks[c].bytes;
    // The moov's size does not depend on the offsets it holds: measured with none, then written with them.
    std::vector<std::vector<int64_t>> chunkAt(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) chunkAt[t].assign(tracks[t].chunks.size(), 0);
    Boxes ftyp;
    Ftyp(ftyp, false);
    const std::string header = MdatHeader(mdatBytes);
    // The first chunk begins after ftyp, moov and the mdat header: with 32, 1500 and 8 bytes, at
    // 1540.
    int64_t at = static_cast<int64_t>(ftyp.size() + Moov(tracks, &chunkAt).size() + header.size());
    // Offsets are handed out in timeline order, matching the order in which the file parts are
    // added.
    for (const auto &[t, c] : order) chunkAt[t][c] = at, at += tracks[t].chunks[c].bytes;
    CutLayout layout;
    layout.Add(Made(ftyp.Take() + Moov(tracks, &chunkAt) + header));
    for (const auto &[t, c] : order) layout.Add(FilePart(tracks[t].chunks[c]));
    return layout;
}

CutLayout FragmentedMp4(const std::vector<CutTrack> &tracks) {
    Boxes head;
    Ftyp(head, true);
    CutLayout layout;
    layout.Add(Made(head.Take() + Moov(tracks, nullptr)));
    // The fragment sequence number starts at 1 and counts up with each chunk.
    uint32_t sequence = 0;
    for (const auto &[t, c] : ChunkOrder(tracks)) {
        const CutTrack &track = tracks[t];
        const CutTrack::Chunk &chunk = track.chunks[c];
        Boxes b;
        b.Begin("moof");
        b.Full("mfhd", 0, 0);
        b.U32(++sequence);
        b.End();
        b.Begin("traf");
        // 0x020000 counts data offsets from the moof; 0x000002 says a sample description index
        // follows.
        b.Full("tfhd", 0, 0x020002);  // default-base-is-moof, a sample description index
        b.U32(static_cast<uint32_t>(t + 1)), b.U32(track.samples[chunk.first].entry + 1u);
        b.End();
        b.Full("tfdt", 1, 0);
        // Version 1 gives a 64-bit decode time, in 90 kHz ticks like the samples.
        b.U64(static_cast<uint64_t>(track.samples[chunk.first].dts));
        b.End();
        // Bits 0x1, 0x100, 0x200, 0x400 and 0x800; version 1 makes the time offsets signed.
        b.Full("trun", 1, 0x000f01);  // data offset; each sample's duration, size, flags and time offset
        b.U32(static_cast<uint32_t>(chunk.count));
        const size_t dataOffsetAt = b.size();
        b.U32(0);
        for (size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
            const CutTrack::Sample &s = track.samples[i];
            b.U32(s.duration), b.U32(s.size), b.U32(s.key ? kKeyFlags : kNotKeyFlags), b.U32(static_cast<uint32_t>(s.cts));
        }
        b.End();
        b.End();
        b.End();
        std::string moof = b.Take();
        // Counted from the moof's first byte: its own size plus 8 for the mdat header after it, so
        // a 120-byte moof gives 128.
        const auto dataOffset = static_cast<uint32_t>(moof.size() + 8);
        // Patched only now, since the moof's size is known only once it is closed.
        for (int i = 0; i < 4; ++i) moof[dataOffsetAt + i] = static_cast<char>(dataOffset >> (24 - 8 * i));
        layout.Add(Made(moof + MdatHeader(chunk.bytes)));
        layout.Add(FilePart(chunk));
    }
    return layout;
}

}  // namespace twincam::serve
