// One channel's recorded access units in capture order, from an instant
// on, read segment by segment from the index and the files themselves:
// what a replay sends without decoding anything.
#ifndef TWINCAM_SERVE_RECORDED_UNITS_H
#define TWINCAM_SERVE_RECORDED_UNITS_H

#include <deque>
#include <memory>
#include <string>

#include "mp4_fragments.h"
#include "recordings.h"

namespace twincam::serve {

struct RecordedUnit {
    std::string bytes;  // as the file holds it: NAL units, each after its 4-byte length
    common::WallClock::time_point captured{};
    bool key = false;
    std::shared_ptr<const std::string> entry;  // its sample entry (avc1 with its avcC)
};

class RecordedUnits {
public:
    // Begins at the key frame at or before from (or the first recorded after it).
    RecordedUnits(const Recordings &recordings, int channel, common::WallClock::time_point from);
    ~RecordedUnits();
    RecordedUnits(const RecordedUnits &) = delete;
    RecordedUnits &operator=(const RecordedUnits &) = delete;
    // The next unit; false at the end of what is indexed now.
    bool Next(RecordedUnit *unit);

private:
    struct Pending {
        int64_t offset;
        uint32_t size;
        common::WallClock::time_point captured;
        bool key;
    };
    bool Refill();  // the next segment's units; false where none is left
    void Take(const SegmentSummary &summary, const Mp4Fragments &read);
    // A key frame's capture time, as its SEI gives it where it has one.
    common::WallClock::time_point KeyCaptured(const Pending &key) const;

    const Recordings &recordings_;
    const int channel_;
    const common::WallClock::time_point from_;
    common::WallClock::time_point cursor_;  // the end of the last segment read
    common::WallClock::time_point last_{};  // the last unit given
    bool started_ = false;
    std::deque<Pending> pending_;
    std::shared_ptr<const std::string> entry_;
    int fd_ = -1;  // the segment pending_ is in
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDED_UNITS_H
