// Which two frames make each stereo picture, as the cameras' frames come:
// a frame waits for the other camera's; the two make a pair when their
// capture times are within the bound (half a frame period), and otherwise
// the older is dropped, unpaired, so that no frame is shown twice. While a
// camera is down its "no signal" picture stands in for its frames and the
// other camera paces the pictures; while both are down, camera 0's "no
// signal" pictures do.
#ifndef TWINCAM_SERVE_STEREO_PAIRS_H
#define TWINCAM_SERVE_STEREO_PAIRS_H

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "frame.h"

namespace twincam::serve {

class StereoPairs {
public:
    using Pair = std::array<common::FramePtr, 2>;  // camera 0's (left or top), camera 1's

    explicit StereoPairs(int64_t maxSkewNs) : maxSkewNs_(maxSkewNs) {}

    // A frame or "no signal" picture of side 0 or 1: the pair it completes, if any.
    std::optional<Pair> Offer(int side, common::FramePtr frame) {
        const int other = 1 - side;
        if (frame->placeholder) {
            Drop(side);  // from before the camera went down
            noSignal_[side] = std::move(frame);
            if (noSignal_[other] != nullptr) return side == 0 ? std::optional<Pair>(noSignal_) : std::nullopt;
            if (pending_[other] == nullptr) return std::nullopt;
            return Make(side, noSignal_[side], std::exchange(pending_[other], nullptr));
        }
        noSignal_[side] = nullptr;
        if (noSignal_[other] != nullptr) return Make(side, std::move(frame), noSignal_[other]);
        if (pending_[other] == nullptr) {
            Drop(side);  // the other camera delivered nothing since
            pending_[side] = std::move(frame);
            return std::nullopt;
        }
        const int64_t skew = common::Nanoseconds(frame->readAt) - common::Nanoseconds(pending_[other]->readAt);
        if (std::llabs(skew) <= maxSkewNs_) {
            lastSkewNs_ = std::llabs(skew);
            ++pairs_;
            return Make(side, std::move(frame), std::exchange(pending_[other], nullptr));
        }
        // Too far apart: the older has no partner; the newer waits for its own.
        if (skew > 0) {
            Drop(other);
            pending_[side] = std::move(frame);
        } else {
            ++unpaired_[side];
        }
        return std::nullopt;
    }

    long pairs() const { return pairs_; }  // of two cameras' frames
    long unpaired(int side) const { return unpaired_[side]; }
    // How far apart the last pair's frames were.
    int64_t lastSkewNs() const { return lastSkewNs_; }

private:
    void Drop(int side) {
        if (pending_[side] != nullptr) ++unpaired_[side];
        pending_[side] = nullptr;
    }
    static Pair Make(int side, common::FramePtr mine, common::FramePtr theirs) {
        return side == 0 ? Pair{std::move(mine), std::move(theirs)} : Pair{std::move(theirs), std::move(mine)};
    }

    const int64_t maxSkewNs_;
    Pair pending_{}, noSignal_{};
    long pairs_ = 0;
    long unpaired_[2] = {0, 0};
    int64_t lastSkewNs_ = 0;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_STEREO_PAIRS_H
