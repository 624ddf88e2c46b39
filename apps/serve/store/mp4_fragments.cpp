/*
 * Reads fragmented MP4 files from their boxes without decoding any media. Children walks sibling
 * boxes, taking 64-bit and to-the-end sizes and stopping at any box that overruns its parent, and
 * Find descends a slash-separated path through it. ReadFragments steps over the file's top-level
 * boxes with pread, reading each one's body only when it is a moov, a moof it needs or a
 * clock-state uuid; ReadMoov takes the timescale, sample entry and trex defaults, which ReadMoof
 * then applies to each fragment's first traf. Reading stops at the first box or fragment that does
 * not fit in the file, keeping everything before it.
 */
#include "mp4_fragments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace twincam::serve {
namespace {

constexpr int64_t kMostHeader = 64 << 20;  // a moov or moof larger than this is not one of ours
constexpr uint32_t kNotSync = 0x10000;     // sample_is_non_sync_sample in a sample's flags

// Big-endian, as every MP4 box field is; the caller makes sure four bytes are there.
uint32_t U32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t U64(const uint8_t *p) { return static_cast<uint64_t>(U32(p)) << 32 | U32(p + 4); }

// Bytes being read in order, every read checked against the end.
struct Reader {
    const uint8_t *at, *end;
    bool ok = true;
    uint32_t u32() {
        // Past the end the reader is marked failed and yields 0; ok stays false, so callers check
        // it once after a run of reads.
        if (end - at < 4) return ok = false, 0;
        const uint32_t v = U32(at);
        at += 4;
        return v;
    }
    uint64_t u64() {
        // The high half is read in its own statement: two u32 calls in one expression would leave
        // their order unspecified.
        const uint64_t high = u32();
        return high << 32 | u32();
    }
};

// Calls each(type, body, bodySize) for the boxes in [data, data + size).
void Children(const uint8_t *data, size_t size, const std::function<void(const char *, const uint8_t *, size_t)> &each) {
    // A trailing stretch too short for an 8-byte header is ignored.
    for (size_t at = 0; at + 8 <= size;) {
        size_t box = U32(data + at), header = 8;
        // Size 1 means a 64-bit size follows the type, making a 16-byte header; with fewer than 16
        // bytes left, box stays 1 and is rejected below as smaller than its header.
        if (box == 1 && at + 16 <= size) box = static_cast<size_t>(U64(data + at + 8)), header = 16;
        // Size 0 means the box runs to the end of data.
        if (box == 0) box = size - at;
        // A box smaller than its own header or reaching past data ends the walk; siblings before
        // it have already been visited.
        if (box < header || box > size - at) return;
        // A NUL-terminated copy of the four-character type, so callers can compare it as a C
        // string.
        char type[5] = {};
        std::memcpy(type, data + at + 4, 4);
        each(type, data + at + header, box - header);
        at += box;
    }
}

// The body of the box at path ("trak/mdia/mdhd") under data, or nothing.
bool Find(const uint8_t *data, size_t size, const std::string &path, const uint8_t **body, size_t *bodySize) {
    const size_t slash = path.find('/');
    const std::string first = path.substr(0, slash);
    bool found = false;
    Children(data, size, [&](const char *type, const uint8_t *b, size_t n) {
        // A later box of the same type is tried only while the rest of the path has not been found
        // under an earlier one: the first success wins.
        if (found || first != type) return;
        if (slash == std::string::npos) {
            *body = b, *bodySize = n, found = true;
        } else {
            found = Find(b, n, path.substr(slash + 1), body, bodySize);
        }
    });
    return found;
}

// Per-sample defaults from trex (duration, size, flags), overridden per fragment by tfhd and per
// sample by trun.
struct Defaults {
    uint32_t duration = 0, size = 0, flags = 0;
};

bool ReadMoov(const uint8_t *moov, size_t size, Mp4Fragments *out, Defaults *trex) {
    const uint8_t *b = nullptr;
    size_t n = 0;
    out->timescale = Mp4Timescale(moov, size);
    // The stsd body holds version and flags, the entry count, then the first entry whose own size
    // comes first; under 16 bytes there is no room for an entry's header.
    if (!Find(moov, size, "trak/mdia/minf/stbl/stsd", &b, &n) || n < 16) return false;
    const size_t entry = U32(b + 8);
    // The entry, its box header included, must fit in the bytes after the count.
    if (entry < 8 || entry > n - 8) return false;
    out->sampleEntry.assign(reinterpret_cast<const char *>(b + 8), entry);
    // The trex body holds version and flags, track, default description index, then default
    // duration, size and flags at 12, 16 and 20; without trex the defaults stay zero.
    if (Find(moov, size, "mvex/trex", &b, &n) && n >= 24) *trex = {U32(b + 12), U32(b + 16), U32(b + 20)};
    // A moov counts only with a nonzero timescale, since sample times and Seconds divide by it.
    return out->timescale > 0;
}

// One moof's samples (its first traf's), appended where all their bytes are in the file.
bool ReadMoof(const uint8_t *moof, size_t size, int64_t moofAt, const Defaults &trex, Mp4Fragments *out) {
    const uint8_t *traf = nullptr, *b = nullptr;
    size_t trafSize = 0, n = 0;
    if (!Find(moof, size, "traf", &traf, &trafSize) || !Find(traf, trafSize, "tfhd", &b, &n)) return false;
    Reader tfhd{b, b + n};
    // The low 24 bits are the flags; the high byte is the version.
    const uint32_t flags = tfhd.u32() & 0xffffff;
    tfhd.u32();  // track
    int64_t base = moofAt;
    Defaults d = trex;
    // 0x1: a base data offset is given; without it, sample offsets count from the first byte of
    // the moof's header.
    if (flags & 0x1) base = static_cast<int64_t>(tfhd.u64());
    // 0x2: a sample description index, skipped.
    if (flags & 0x2) tfhd.u32();
    // 0x8, 0x10 and 0x20 give this fragment's default duration, size and flags, in that order.
    if (flags & 0x8) d.duration = tfhd.u32();
    if (flags & 0x10) d.size = tfhd.u32();
    if (flags & 0x20) d.flags = tfhd.u32();
    const std::optional<int64_t> time = Mp4FragmentTime(moof, size);
    // A short tfhd, a base outside the file or a missing tfdt makes the fragment unreadable.
    if (!tfhd.ok || base < 0 || base > out->fileBytes || !time) return false;
    int64_t dts = *time;
    if (!Find(traf, trafSize, "trun", &b, &n)) return false;
    Reader trun{b, b + n};
    // trun holds version and flags, the sample count, then a signed data offset where flag 0x1 is
    // set and first-sample flags where 0x4 is.
    const uint32_t head = trun.u32(), runFlags = head & 0xffffff, count = trun.u32();
    int64_t offset = base + ((runFlags & 0x1) ? static_cast<int32_t>(trun.u32()) : 0);
    const uint32_t firstFlags = (runFlags & 0x4) ? trun.u32() : d.flags;
    std::vector<Mp4Sample> samples;
    // Each sample record holds only the fields the run flags name, in the order duration (0x100),
    // size (0x200), flags (0x400), composition offset (0x800); a run that ends early stops the
    // loop, and the fragment is rejected below.
    for (uint32_t i = 0; i < count && trun.ok; ++i) {
        Mp4Sample s;
        s.dts = dts;
        s.offset = offset;
        s.duration = (runFlags & 0x100) ? trun.u32() : d.duration;
        s.size = (runFlags & 0x200) ? trun.u32() : d.size;
        // Without per-sample flags the first sample takes the run's first-sample flags and the
        // others the defaults.
        const uint32_t sampleFlags = (runFlags & 0x400) ? trun.u32() : (i == 0 ? firstFlags : d.flags);
        s.cts = (runFlags & 0x800) ? static_cast<int32_t>(trun.u32()) : 0;
        // A sample is a key frame unless its non-sync bit is set.
        s.key = (sampleFlags & kNotSync) == 0;
        dts += s.duration;
        offset += s.size;
        // A sample whose fields ran past the trun is not kept.
        if (trun.ok) samples.push_back(s);
    }
    // Every sample's bytes within the file, after the moof: anything else is not a fragment of ours.
    if (!trun.ok || samples.empty() || samples.front().offset < moofAt || offset > out->fileBytes) return false;
    // Each fragment is recorded by its first sample's time and key flag with the moof's offset,
    // for seeking.
    out->fragments.push_back({samples.front().dts, moofAt, samples.front().key});
    out->samples.insert(out->samples.end(), samples.begin(), samples.end());
    return true;
}

// Our clock-state box's body, where it is one: the state it gives.
std::optional<bool> ClockState(const std::string &body) {
    // Exactly the 16-byte type and one state byte; any other uuid box is not one of these.
    if (body.size() != sizeof kClockStateUuid + 1 || body.compare(0, 16, reinterpret_cast<const char *>(kClockStateUuid), 16) != 0) {
        return std::nullopt;
    }
    // Any byte other than 1 reads as unsynchronized.
    return body[16] == 1;
}

// Owns a descriptor and closes it on scope exit, so every return in ReadFragments releases it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // True only when exactly n bytes were read at offset at; a short read, an error or the end of
    // the file gives false.
    bool Read(int64_t at, size_t n, std::string *into) const {
        into->resize(n);
        return pread(fd, into->data(), n, at) == static_cast<ssize_t>(n);
    }
};

}  // namespace

uint32_t Mp4Timescale(const uint8_t *moov, size_t size) {
    const uint8_t *b = nullptr;
    size_t n = 0;
    if (!Find(moov, size, "trak/mdia/mdhd", &b, &n) || n < 24) return 0;
    // Version 1 of mdhd has 64-bit creation and modification times, putting the timescale at 20
    // rather than 12; a version 1 body under 32 bytes gives 0.
    return b[0] == 1 ? (n >= 32 ? U32(b + 20) : 0) : U32(b + 12);
}

std::optional<int64_t> Mp4FragmentTime(const uint8_t *moof, size_t size) {
    const uint8_t *b = nullptr;
    size_t n = 0;
    // A version 1 tfdt holds a 64-bit time needing 12 bytes of body; version 0 holds a 32-bit one
    // needing 8.
    if (!Find(moof, size, "traf/tfdt", &b, &n) || n < 8 || (b[0] == 1 && n < 12)) return std::nullopt;
    return b[0] == 1 ? static_cast<int64_t>(U64(b + 4)) : U32(b + 4);
}

// tfra: version and flags, track, the sizes of three numbers per entry,
// the entries: time and moof offset (each 64 bits in version 1, else 32),
// then those three numbers.
void Mp4MoveFragmentOffsets(uint8_t *mfra, size_t size, const std::function<uint64_t(uint64_t)> &moved) {
    Children(mfra, size, [&](const char *type, const uint8_t *body, size_t n) {
        if (std::strcmp(type, "tfra") != 0 || n < 16) return;
        auto *b = const_cast<uint8_t *>(body);  // within mfra, which is ours to write
        const bool wide = b[0] == 1;
        const uint32_t sizes = U32(b + 8), count = U32(b + 12);
        // Each two-bit field n stands for n + 1 bytes: with all three set to 3, numbers is 12 and
        // a version 1 entry is 28 bytes.
        const size_t numbers = ((sizes >> 4 & 3) + 1) + ((sizes >> 2 & 3) + 1) + ((sizes & 3) + 1);
        const size_t entry = (wide ? 16 : 8) + numbers;
        // Entries that would run past the tfra body are left as they are.
        for (size_t i = 0, at = 16; i < count && at + entry <= n; ++i, at += entry) {
            // The moof offset follows the time: at 8 in a 64-bit entry, at 4 in a 32-bit one.
            uint8_t *offset = b + at + (wide ? 8 : 4);
            // In a 32-bit entry only the low 32 bits of the new offset are written back.
            const uint64_t now = moved(wide ? U64(offset) : U32(offset));
            // Written back big-endian, most significant byte first.
            for (int k = wide ? 7 : 3; k >= 0; --k, ++offset) *offset = static_cast<uint8_t>(now >> (8 * k));
        }
    });
}

double Mp4Fragments::Seconds() const {
    if (samples.empty() || timescale == 0) return 0;
    // The last sample's end minus the first's start: first dts 0, last dts 90000 with duration
    // 3000, at timescale 90000, gives 93000 / 90000, about 1.033 s.
    return static_cast<double>(samples.back().dts + samples.back().duration - samples.front().dts) / timescale;
}

bool ReadFragments(const std::string &path, int64_t from, Mp4Fragments *out, std::string *error) {
    *out = Mp4Fragments{};
    Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    // An unopenable or unstattable file fails with its message; the comma operator sets the error
    // and yields false.
    if (file.fd < 0 || fstat(file.fd, &st) != 0) return *error = "cannot open " + path, false;
    out->fileBytes = st.st_size;
    Defaults trex;
    bool moov = false, first = true;
    std::string head, box;
    for (int64_t at = 0; at + 8 <= out->fileBytes;) {
        // Sixteen bytes where the file still has them, enough for a 64-bit size; else just the
        // 8-byte header.
        if (!file.Read(at, 16 <= out->fileBytes - at ? 16 : 8, &head)) break;
        const auto *h = reinterpret_cast<const uint8_t *>(head.data());
        int64_t size = U32(h), header = 8;
        // A 64-bit size is taken only when all 16 header bytes were read; otherwise size stays 1
        // and the check below ends the walk.
        if (size == 1 && head.size() == 16) size = static_cast<int64_t>(U64(h + 8)), header = 16;
        if (size == 0) size = out->fileBytes - at;
        if (size < header || size > out->fileBytes - at) break;  // cut short: what came before is what plays
        const bool isMoov = head.compare(4, 4, "moov") == 0, isMoof = head.compare(4, 4, "moof") == 0;
        // A clock-state box is its header, the 16-byte type and one state byte.
        if (head.compare(4, 4, "uuid") == 0 && size == header + 17 && file.Read(at + header, 17, &box)) {
            if (const std::optional<bool> synchronized = ClockState(box)) {
                // Combined across boxes: one box saying unsynchronized makes the whole file false,
                // and value_or(true) lets the first box set the value.
                out->clockSynchronized = *synchronized && out->clockSynchronized.value_or(true);
            }
        }
        // The first moof is read wherever reading begins: it gives the file's first time.
        if ((isMoov || (isMoof && (first || at >= from))) && size <= kMostHeader) {
            if (!file.Read(at + header, static_cast<size_t>(size - header), &box)) break;
            const auto *b = reinterpret_cast<const uint8_t *>(box.data());
            if (isMoov) {
                // A later moov replaces the header fields, and one that fails to read stops later
                // moofs from being read.
                moov = ReadMoov(b, box.size(), out, &trex);
            } else if (moov) {
                const size_t kept = out->samples.size();
                // The first fragment that does not read ends the walk; the fragments before it
                // stay.
                if (!ReadMoof(b, box.size(), at, trex, out)) break;
                // firstDts always comes from the file's first moof, so sample times read from a
                // later from are still measured from the file's start.
                if (first) out->firstDts = out->samples[kept].dts;
                // Where reading begins past the first moof, that moof's samples and its fragment
                // entry are dropped once its time has been taken.
                if (first && at < from) out->samples.resize(kept), out->fragments.pop_back();
                first = false;
            }
        }
        at += size;
    }
    // The moov flag holds only the last moov's result, so a file whose last moov fails to read is
    // rejected here.
    if (!moov) return *error = path + " is not a fragmented MP4 of ours", false;
    if (out->samples.empty()) return *error = path + " holds no whole fragment", false;
    return true;
}

}  // namespace twincam::serve
