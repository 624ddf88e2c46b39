// What a channel's frames come from: one camera, or the two cameras'
// frames composed into stereo pictures. Each frame, and each going down or
// coming back, is handed to the consumers attached, on the reader's thread.
#ifndef TWINCAM_SERVE_FRAME_SOURCE_H
#define TWINCAM_SERVE_FRAME_SOURCE_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "attachment.h"
#include "frame.h"

namespace twincam::serve {

using common::Clock;

struct SourceFigures {
    bool up = false;  // delivering; false while reconnecting
    long read = 0, failures = 0, reopens = 0;
    long long missed = 0;
    double fps = 0;
    std::string error;  // why it is down
    common::WallClock::time_point downSince{};
};

class FrameSource {
public:
    struct Consumer {
        std::function<void(const common::FramePtr &)> frame;  // frames and "no signal" pictures
        std::function<void(bool up)> state;                   // went down (false) or came back
    };

    virtual ~FrameSource() = default;
    // Calls the consumer's functions until the attachment goes; from any thread.
    virtual Attachment Attach(Consumer consumer) = 0;
    virtual bool up() = 0;
    virtual SourceFigures Figures() = 0;
};

// A source's consumers: the functions are called with the list's lock held,
// so that one detached is never called after.
class Consumers {
public:
    Attachment Attach(FrameSource::Consumer consumer) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = ++nextId_;
        consumers_.emplace(id, std::move(consumer));
        return Attachment([this, id] {
            std::lock_guard<std::mutex> lock(mutex_);
            consumers_.erase(id);
        });
    }
    void Hand(const common::FramePtr &frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &[id, c] : consumers_) {
            if (c.frame) c.frame(frame);
        }
    }
    void State(bool up) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &[id, c] : consumers_) {
            if (c.state) c.state(up);
        }
    }

private:
    std::mutex mutex_;
    std::map<int, FrameSource::Consumer> consumers_;
    int nextId_ = 0;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRAME_SOURCE_H
