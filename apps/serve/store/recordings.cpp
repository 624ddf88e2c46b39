/*
 * Keeps an in-memory index of each recorded channel's segments, one file per segment in the
 * channel's folder, named after its start to the millisecond. Index reads a file's fragments and
 * stores an Entry with its start, length, size, clock state and a run of key-frame positions
 * pushed onto the track's key queue; Forget removes an entry and trims keys from the queue's
 * front, with keyBase counting the keys gone so that each Entry's firstKey keeps its number.
 * Overlapping, Spans, Find and Range answer readers from the index under mutex_, while List and
 * Json walk the folders themselves and take lengths from the index where it has them.
 */
#include "recordings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "channels.h"
#include "mp4_fragments.h"

namespace twincam::serve {
namespace {

namespace fs = std::filesystem;
using common::WallClock;

// Zero-padded UTC fields and milliseconds, so for four-digit years every name has kNameLength
// characters and names sort as their times do.
constexpr char kNameFormat[] = "%04d-%02d-%02dT%02d-%02d-%02d.%03dZ.mp4";
constexpr size_t kNameLength = 28;  // 2026-12-09T18-40-00.123Z.mp4

}  // namespace

std::string Recordings::Name(WallClock::time_point start) {
    // Milliseconds since the epoch, split into whole seconds for gmtime_r and the remainder for
    // the name; anything below a millisecond is dropped.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    std::snprintf(name, sizeof name, kNameFormat, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return name;
}

bool Recordings::ParseName(std::string_view name, WallClock::time_point *start) {
    std::tm utc{};
    int ms = 0;
    // A name of any other length is rejected before parsing.
    if (name.size() != kNameLength) return false;
    const std::string text(name);
    // %4d and its like also accept fewer digits and a sign, so the exact form is checked by
    // rebuilding the name below.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3dZ.mp4", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC and normalizes any that are out of range, such as a 13th
    // month; the round trip below then rejects such a name.
    const std::time_t seconds = timegm(&utc);
    *start = WallClock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(ms));
    // Only the name this server would give that moment: nothing else is opened.
    return Name(*start) == text;
}

std::string Recordings::Folder(int channel) const { return (fs::path(dir_) / ChannelName(channel)).string(); }

std::vector<Segment> Recordings::List() const {
    std::vector<Segment> segments;
    for (int camera : cameras_) {
        std::error_code ec;
        // A missing or unreadable folder sets ec and yields no entries instead of throwing.
        for (const fs::directory_entry &entry : fs::directory_iterator(Folder(camera), ec)) {
            Segment s{camera, entry.path().filename().string(), entry.path().string()};
            struct stat st {};
            // Files with names this server would not give, that cannot be stat'ed, or that are not
            // regular files are skipped.
            if (!ParseName(s.file, &s.start) || stat(s.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            s.bytes = st.st_size;
            const WallClock::time_point written{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
            // Without an index entry the length is guessed as last modification minus the named
            // start, never below 0.
            s.seconds = std::max(0.0, std::chrono::duration<double>(written - s.start).count());
            if (const std::optional<Entry> entry = Find(camera, s.start)) {
                s.seconds = static_cast<double>(entry->microseconds) / 1e6;  // its frames', not its last write's
                // An entry whose clock was never stated leaves clockSynchronized empty.
                if (entry->clock != kClockUnsaid) s.clockSynchronized = entry->clock == kClockSynchronized;
            }
            segments.push_back(std::move(s));
        }
    }
    // Segments of all cameras in one list, ordered by start.
    std::sort(segments.begin(), segments.end(), [](const Segment &a, const Segment &b) { return a.start < b.start; });
    return segments;
}

std::string Recordings::Json() const {
    std::string json = "{\"segments\":[";
    for (const Segment &s : List()) {
        char row[288];
        // An unknown clock state is written as JSON null.
        const char *clock = !s.clockSynchronized ? "null" : *s.clockSynchronized ? "true" : "false";
        std::snprintf(row, sizeof row,
                      "%s{\"camera\":%s,\"file\":\"%s/%s\",\"start\":\"%s\",\"duration\":%.3f,\"bytes\":%lld,"
                      "\"clock_synchronized\":%s}",
                      json.back() == '[' ? "" : ",", ChannelJsonId(s.camera).c_str(), ChannelName(s.camera).c_str(), s.file.c_str(),
                      common::IsoUtc(s.start).c_str(), s.seconds, s.bytes, clock);
        json += row;
    }
    return json + "]}";
}

// rest is the channel's name, a slash and the file's name; a path comes back only for a recorded
// channel and a name ParseName accepts, so a file name holding a further slash or any other form
// yields nothing.
std::optional<std::string> Recordings::Path(std::string_view rest) const {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto camera = std::find_if(cameras_.begin(), cameras_.end(),
                                     [name = rest.substr(0, slash)](int id) { return ChannelName(id) == name; });
    WallClock::time_point start;
    if (camera == cameras_.end() || !ParseName(rest.substr(slash + 1), &start)) return std::nullopt;
    return (fs::path(Folder(*camera)) / std::string(rest.substr(slash + 1))).string();
}

namespace {

// The index keeps times as integer microseconds since the epoch; FromUs converts them back.
int64_t Us(WallClock::time_point t) { return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count(); }
WallClock::time_point FromUs(int64_t us) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(us)));
}

}  // namespace

// The first entry starting at or after us.
Recordings::Entries::const_iterator Recordings::StartingFrom(const Entries &entries, int64_t us) {
    return std::lower_bound(entries.begin(), entries.end(), us, [](const Entry &e, int64_t t) { return e.startUs < t; });
}

// The last entry starting at or before us, the only one that can reach into us from before; the
// first entry when all start later.
Recordings::Entries::const_iterator Recordings::FirstReaching(const Entries &entries, int64_t us) {
    auto at = std::upper_bound(entries.begin(), entries.end(), us, [](int64_t t, const Entry &e) { return t < e.startUs; });
    return at == entries.begin() ? at : std::prev(at);
}

void Recordings::Rebuild() {
    for (int camera : cameras_) {
        std::vector<std::string> paths;
        std::error_code ec;
        for (const fs::directory_entry &entry : fs::directory_iterator(Folder(camera), ec)) {
            WallClock::time_point start;
            if (ParseName(entry.path().filename().string(), &start)) paths.push_back(entry.path().string());
        }
        // The fixed-width names sort as their starts do, so each Index appends at the end of the
        // track.
        std::sort(paths.begin(), paths.end());  // in time order: each goes at the end
        for (const std::string &path : paths) Index(camera, path);
    }
}

bool Recordings::Index(int channel, const std::string &path) {
    SegmentSummary summary;
    // A misnamed or unreadable file is not indexed and gives false.
    if (!ParseName(fs::path(path).filename().string(), &summary.start)) return false;
    Mp4Fragments read;
    std::string error;
    if (!ReadFragments(path, 0, &read, &error)) return false;
    summary.seconds = read.Seconds();
    summary.bytes = read.fileBytes;
    summary.clockSynchronized = read.clockSynchronized;
    for (const Mp4Fragments::Start &f : read.fragments) {
        // Only fragments that begin with a key frame become keys, timed in seconds from the file's
        // first sample and placed by the moof's offset.
        if (f.key) summary.keys.push_back({static_cast<double>(f.dts - read.firstDts) / read.timescale, f.moof});
    }
    Index(channel, summary);
    return true;
}

void Recordings::Index(int channel, const SegmentSummary &summary) {
    std::lock_guard<std::mutex> lock(mutex_);
    Track &track = tracks_[channel];
    // A mutable iterator at the position StartingFrom found in the const view.
    const auto at = track.entries.begin() + (StartingFrom(track.entries, Us(summary.start)) - track.entries.cbegin());
    const bool again = at != track.entries.end() && at->startUs == Us(summary.start);
    // A segment indexed again (written on since) whose keys end the queue
    // gives them back rather than leaving them behind.
    if (again && at->firstKey + at->keys == track.keyBase + track.keys.size()) {
        for (uint32_t i = 0; i < at->keys; ++i) track.keys.pop_back();
        at->keys = 0;
    }
    const ClockSaid clock = !summary.clockSynchronized    ? kClockUnsaid
                            : *summary.clockSynchronized ? kClockSynchronized
                                                         : kClockUnsynchronized;
    // firstKey is the number the next pushed key gets: keyBase plus the queue's length.
    Entry entry{Us(summary.start), static_cast<int64_t>(summary.seconds * 1e6), summary.bytes,
                track.keyBase + static_cast<uint32_t>(track.keys.size()), 0, clock};
    for (const SegmentSummary::Key &k : summary.keys) {
        if (k.offset < 0 || k.offset > UINT32_MAX || k.at < 0) continue;  // past what a key's place holds: found from an earlier one
        // A key's time is kept in whole milliseconds and its offset in 32 bits.
        track.keys.push_back({static_cast<uint32_t>(k.at * 1000), static_cast<uint32_t>(k.offset)});
        ++entry.keys;
    }
    // Replacing in place keeps the entries ordered by start.
    if (again) {
        *at = entry;
    } else {
        track.entries.insert(at, entry);
    }
}

void Recordings::Forget(int channel, WallClock::time_point start) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tracks_.find(channel);
    if (found == tracks_.end()) return;
    Track &track = found->second;
    const auto at = StartingFrom(track.entries, Us(start));
    // Only an entry starting exactly at start is removed; otherwise nothing changes.
    if (at == track.entries.end() || at->startUs != Us(start)) return;
    // Whether the forgotten entry's keys begin at the queue's front.
    const bool leads = at->firstKey == track.keyBase;
    const uint32_t keys = at->keys;
    track.entries.erase(at);
    // Its key frames go with it where they lead the queue (the oldest, as
    // retention deletes). Keys no entry holds any more (a segment indexed
    // again leaves its first ones behind) go once they lead: found by a look
    // over the entries, taken only when the queue's front is not the next's.
    uint32_t drop = leads ? keys : 0;
    const Entries &rest = track.entries;
    if (rest.empty()) {
        // With no entries left the whole queue goes.
        drop = static_cast<uint32_t>(track.keys.size());
    } else if (!leads || (rest.front().keys > 0 && rest.front().firstKey != track.keyBase + keys)) {
        drop = static_cast<uint32_t>(track.keys.size());
        for (const Entry &e : rest) {
            if (e.keys > 0) drop = std::min(drop, e.firstKey - track.keyBase);
        }
    }
    // Each dropped key advances keyBase, so the remaining entries' keys are still found at
    // firstKey minus keyBase.
    for (uint32_t i = 0; i < drop && !track.keys.empty(); ++i) track.keys.pop_front(), ++track.keyBase;
}

// The offset of the last listed key at or before at, counted in seconds into the segment; 0 when
// none is, which ReadFragments reads as the first moof.
long long SegmentSummary::KeyFragmentAt(WallClock::time_point at) const {
    const double into = std::chrono::duration<double>(at - start).count();
    long long offset = 0;
    for (const Key &k : keys) {
        if (k.at <= into) offset = k.offset;
    }
    return offset;
}

SegmentSummary Recordings::Summary(const Track &track, const Entry &entry) const {
    // The clock state is not carried into the summary; it is left empty.
    SegmentSummary s{FromUs(entry.startUs), static_cast<double>(entry.microseconds) / 1e6, entry.bytes, {}};
    for (uint32_t i = 0; i < entry.keys; ++i) {
        // Keys already dropped from the queue's front make n wrap to a huge unsigned value and are
        // left out, as are any past its end.
        const uint32_t n = entry.firstKey + i - track.keyBase;
        if (n < track.keys.size()) s.keys.push_back({track.keys[n].atMs / 1000.0, track.keys[n].offset});
    }
    return s;
}

std::vector<std::pair<std::string, SegmentSummary>> Recordings::Overlapping(int channel, WallClock::time_point from,
                                                                             WallClock::time_point to) const {
    std::vector<std::pair<std::string, SegmentSummary>> found;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto track = tracks_.find(channel);
    if (track == tracks_.end()) return found;
    const std::deque<Entry> &entries = track->second.entries;
    // From the entry that may reach into from, through every entry starting before to.
    for (auto at = FirstReaching(entries, Us(from)); at != entries.end() && at->startUs < Us(to); ++at) {
        // An entry ending at or before from does not overlap the range.
        if (at->startUs + at->microseconds <= Us(from)) continue;
        // The path is rebuilt from the entry's start, since an entry holds no file name.
        found.emplace_back((fs::path(Folder(channel)) / Name(FromUs(at->startUs))).string(), Summary(track->second, *at));
    }
    return found;
}

std::vector<RecordedSpan> Recordings::Spans(int channel, WallClock::time_point from, WallClock::time_point to,
                                            double gap) const {
    std::vector<RecordedSpan> spans;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto track = tracks_.find(channel);
    if (track == tracks_.end()) return spans;
    const int64_t lo = Us(from), hi = Us(to), gapUs = static_cast<int64_t>(gap * 1e6);
    const std::deque<Entry> &entries = track->second.entries;
    int64_t spanStart = 0, spanEnd = 0;
    bool open = false;
    // Emits the open span clipped to from and to, where anything of it is left.
    const auto close = [&] {
        const int64_t a = std::max(spanStart, lo), b = std::min(spanEnd, hi);
        if (open && b > a) spans.push_back({FromUs(a), static_cast<double>(b - a) / 1e6});
    };
    for (auto at = FirstReaching(entries, lo); at != entries.end() && at->startUs < hi; ++at) {
        if (at->startUs + at->microseconds <= lo) continue;
        // Example with a gap of 2 s: a segment from 0 to 60 s and one starting at 61 s join into
        // one span; one starting at 63 s opens a new span.
        if (open && at->startUs - spanEnd <= gapUs) {
            // The end only grows, in case an earlier segment ran past a later one's end.
            spanEnd = std::max(spanEnd, at->startUs + at->microseconds);
            continue;
        }
        close();
        spanStart = at->startUs, spanEnd = at->startUs + at->microseconds, open = true;
    }
    // The span still open when the loop ends is emitted too.
    close();
    return spans;
}

std::optional<Recordings::Entry> Recordings::Find(int channel, WallClock::time_point start) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto track = tracks_.find(channel);
    if (track == tracks_.end()) return std::nullopt;
    const auto at = StartingFrom(track->second.entries, Us(start));
    if (at == track->second.entries.end() || at->startUs != Us(start)) return std::nullopt;
    return *at;
}

bool Recordings::Range(int channel, WallClock::time_point *first, WallClock::time_point *last) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto track = tracks_.find(channel);
    if (track == tracks_.end() || track->second.entries.empty()) return false;
    const Entry &front = track->second.entries.front(), &back = track->second.entries.back();
    *first = FromUs(front.startUs);
    *last = FromUs(back.startUs + back.microseconds);
    return true;
}

size_t Recordings::IndexBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = 0;
    for (const auto &[channel, track] : tracks_) {
        // Counts the elements alone, not the containers' own overhead.
        bytes += track.entries.size() * sizeof(Entry) + track.keys.size() * sizeof(KeyAt);
    }
    return bytes;
}

size_t Recordings::Indexed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &[channel, track] : tracks_) n += track.entries.size();
    return n;
}

bool Recordings::Recorded(int channel) const {
    // Whether the channel is one of the recorded cameras, not whether it has any segments.
    return std::find(cameras_.begin(), cameras_.end(), channel) != cameras_.end();
}

}  // namespace twincam::serve
