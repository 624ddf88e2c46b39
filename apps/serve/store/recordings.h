// The recorded segments on disk, DIR/cam<ID>/<UTC start>.mp4 (names sort in
// time order): named, listed (as JSON too) and found by name; and the index
// of what they hold, per channel: each whole segment's start, length, size
// and key frames, rebuilt from the files at start and kept as segments
// complete and go. Only names of that form in a recorded camera's folder
// are ever opened. Safe from any thread.
#ifndef TWINCAM_SERVE_RECORDINGS_H
#define TWINCAM_SERVE_RECORDINGS_H

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace twincam::serve {

struct Segment {
    int camera = 0;
    std::string file, path;
    common::WallClock::time_point start{};
    double seconds = 0;  // its frames' length where indexed, else to its last write
    long long bytes = 0;
    std::optional<bool> clockSynchronized = std::nullopt;  // while it was recorded, where its file says
};

// What the index keeps of a segment, as the recorder or a bench gives it.
struct SegmentSummary {
    common::WallClock::time_point start{};
    double seconds = 0;
    long long bytes = 0;
    struct Key {
        double at;         // seconds from the start
        long long offset;  // of its fragment in the file
    };
    std::vector<Key> keys;
    std::optional<bool> clockSynchronized = std::nullopt;

    // Where to begin reading for `at`: the offset of the fragment of the
    // last key frame at or before it (0: the first).
    long long KeyFragmentAt(common::WallClock::time_point at) const;
};

// Recorded time without a gap, from the index.
struct RecordedSpan {
    common::WallClock::time_point start{};
    double seconds = 0;
};

class Recordings {
public:
    Recordings(std::string dir, std::vector<int> cameras) : dir_(std::move(dir)), cameras_(std::move(cameras)) {}
    const std::string &dir() const { return dir_; }
    const std::vector<int> &cameras() const { return cameras_; }
    std::string Folder(int channel) const;

    // Every camera's segments on disk, oldest first.
    std::vector<Segment> List() const;
    std::string Json() const;
    // The path of "cam<ID>/<file>" when that names a recorded camera's
    // segment; nothing for any other text.
    std::optional<std::string> Path(std::string_view rest) const;

    // A segment's file name by its first frame's wall clock time, and back.
    static std::string Name(common::WallClock::time_point start);
    static bool ParseName(std::string_view name, common::WallClock::time_point *start);

    // The index: every segment's playable part, read from the files; then
    // one written to its end (Index), or one that goes (Forget).
    void Rebuild();
    bool Index(int channel, const std::string &path);
    void Index(int channel, const SegmentSummary &summary);
    void Forget(int channel, common::WallClock::time_point start);

    // The indexed segments of channel that overlap [from, to), oldest first, with their paths and key frames.
    std::vector<std::pair<std::string, SegmentSummary>> Overlapping(int channel, common::WallClock::time_point from,
                                                                     common::WallClock::time_point to) const;
    // The recorded spans of channel within [from, to), clipped to it: segments
    // less than gap apart are one span.
    std::vector<RecordedSpan> Spans(int channel, common::WallClock::time_point from, common::WallClock::time_point to,
                                    double gap) const;
    // The first and last recorded instants of channel; false when none.
    bool Range(int channel, common::WallClock::time_point *first, common::WallClock::time_point *last) const;
    // What the index holds in memory, in bytes, and how many segments.
    size_t IndexBytes() const;
    size_t Indexed() const;
    bool Recorded(int channel) const;

private:
    // 48 bytes a two-second segment: times in microseconds, key frames in
    // one queue per channel, numbered from the channel's first.
    struct Entry {
        int64_t startUs, microseconds, bytes;
        uint32_t firstKey;
        uint32_t keys : 30;
        uint32_t clock : 2;  // ClockSaid
    };
    enum ClockSaid : uint32_t { kClockUnsaid, kClockUnsynchronized, kClockSynchronized };
    struct KeyAt {
        uint32_t atMs, offset;
    };
    struct Track {
        std::deque<Entry> entries;  // by start
        std::deque<KeyAt> keys;
        uint32_t keyBase = 0;  // the number of keys.front()
    };
    using Entries = std::deque<Entry>;
    SegmentSummary Summary(const Track &track, const Entry &entry) const;
    // An indexed segment's entry.
    std::optional<Entry> Find(int channel, common::WallClock::time_point start) const;
    // The first entry starting at or after us.
    static Entries::const_iterator StartingFrom(const Entries &entries, int64_t us);
    // The first entry that may reach into us: the last one starting at or
    // before it, or else the first.
    static Entries::const_iterator FirstReaching(const Entries &entries, int64_t us);

    std::string dir_;
    std::vector<int> cameras_;
    mutable std::mutex mutex_;
    std::map<int, Track> tracks_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDINGS_H
