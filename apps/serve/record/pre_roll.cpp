#include "pre_roll.h"

#include <gst/gst.h>

#include "camera_options.h"

namespace twincam::serve {

void PreRoll::Keep(const EncodedFrame &frame) {
    if (frames_.empty() && !frame.key) return;  // it starts at a key frame
    EncodedFrame kept = frame;
    gst_buffer_ref(kept.buffer);
    gst_caps_ref(kept.caps);
    bytes_ += static_cast<long long>(gst_buffer_get_size(kept.buffer));
    frames_.push_back(kept);
    // The oldest group goes once the next key frame is itself far enough back.
    const auto horizon = frame.readAt - common::Seconds(seconds_);
    while (true) {
        auto next = frames_.begin() + 1;
        while (next != frames_.end() && !next->key) ++next;
        if (next == frames_.end()) {
            if (bytes_ > 2 * maxBytes_) Clear();  // one group past twice the bound: start again at the next key frame
            break;
        }
        if (next->readAt > horizon && bytes_ <= maxBytes_) break;
        DropGroup();
    }
}

void PreRoll::DropGroup() {
    do {
        bytes_ -= static_cast<long long>(gst_buffer_get_size(frames_.front().buffer));
        gst_buffer_unref(frames_.front().buffer);
        gst_caps_unref(frames_.front().caps);
        frames_.pop_front();
    } while (!frames_.empty() && !frames_.front().key);
}

std::vector<EncodedFrame> PreRoll::Take() {
    std::vector<EncodedFrame> taken(frames_.begin(), frames_.end());
    frames_.clear();
    bytes_ = 0;
    return taken;
}

void PreRoll::Clear() {
    while (!frames_.empty()) DropGroup();
}

}  // namespace twincam::serve
