// The recorder's marks on each fragment, written just before its moof: a
// producer reference time box (prft) giving the capture time in UTC of
// the fragment's first sample, and a box of ours saying whether the
// board's clock was synchronized then. Inserting them moves every moof
// after; the muxer's index at the end (mfra) is moved to match, so that
// it still points at each moof. Fed the muxer's output piece by piece, in
// order, each piece a buffer that begins with a box.
#ifndef TWINCAM_SERVE_FRAGMENT_TIMES_H
#define TWINCAM_SERVE_FRAGMENT_TIMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"

namespace twincam::serve {

class FragmentTimes {
public:
    // start: when the segment's first sample was captured.
    explicit FragmentTimes(common::WallClock::time_point start) : start_(start) {}

    // What goes into the file before this piece: both boxes before a moof, else "".
    std::string Before(const uint8_t *data, size_t size, bool clockSynchronized);
    // Whether the piece is the muxer's index, whose moof offsets Move sets right.
    static bool IsIndex(const uint8_t *data, size_t size);
    void Move(uint8_t *data, size_t size) const;

private:
    common::WallClock::time_point start_;
    uint32_t timescale_ = 0;
    std::optional<int64_t> firstTime_;
    uint64_t seen_ = 0;             // bytes of the muxer's, before anything was inserted
    std::vector<uint64_t> marked_;  // where the muxer put each moof marked, in its own count
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRAGMENT_TIMES_H
