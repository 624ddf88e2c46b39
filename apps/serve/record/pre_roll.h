// The seconds before a motion starts, kept as the encoder made them: the
// access units since the key frame at or before that many seconds back
// from the newest, so that a recording on motion starts from a key frame
// before the motion did. Bounded in bytes: past the bound, the oldest go a
// key frame's group at a time.
#ifndef TWINCAM_SERVE_PRE_ROLL_H
#define TWINCAM_SERVE_PRE_ROLL_H

#include <deque>
#include <vector>

#include "h264_encoder.h"

namespace twincam::serve {

class PreRoll {
public:
    PreRoll(double seconds, long long maxBytes) : seconds_(seconds), maxBytes_(maxBytes) {}
    ~PreRoll() { Clear(); }
    PreRoll(const PreRoll &) = delete;
    PreRoll &operator=(const PreRoll &) = delete;

    // Keeps one (a reference to its buffer), dropping what is older than needed.
    void Keep(const EncodedFrame &frame);
    // What is kept, oldest first, starting at a key frame; the caller unrefs each one's buffer and caps.
    std::vector<EncodedFrame> Take();
    void Clear();
    long long bytes() const { return bytes_; }
    size_t size() const { return frames_.size(); }

private:
    void DropGroup();  // the oldest key frame and what follows it up to the next

    const double seconds_;
    const long long maxBytes_;
    std::deque<EncodedFrame> frames_;
    long long bytes_ = 0;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PRE_ROLL_H
