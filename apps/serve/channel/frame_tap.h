// Raw frames for a consumer that works at its own pace (JPEG encoding,
// analysis): a thread of the consumer's own always takes the newest frame
// handed to it; a frame a newer one replaces before it was taken is let go
// (its dvpp buffer freed then) and counted. The reader hands a frame on
// under a short lock and never waits for the consumer.
#ifndef TWINCAM_SERVE_FRAME_TAP_H
#define TWINCAM_SERVE_FRAME_TAP_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "attachment.h"
#include "frame.h"

namespace twincam::serve {

class FrameTap {
public:
    using Consumer = std::function<void(common::FramePtr)>;

    // consumer runs on the tap's own thread, one frame at a time.
    explicit FrameTap(Consumer consumer);
    ~FrameTap() { Stop(); }
    FrameTap(const FrameTap &) = delete;
    FrameTap &operator=(const FrameTap &) = delete;

    // What feeds the tap (a channel's source); let go first when the tap stops.
    void Feed(Attachment feed) { feed_ = std::move(feed); }
    // The newest frame: replaces one still waiting.
    void Hand(common::FramePtr frame);
    // Lets go of a frame still waiting, unconsumed and not counted.
    void Forget();
    // Detaches its feed, then ends the thread once the frame in hand is done.
    void Stop();

    long taken() const;    // frames the consumer got
    long dropped() const;  // camera frames replaced before the consumer took them ("no signal" not counted)

private:
    void Run();

    const Consumer consumer_;
    Attachment feed_;
    mutable std::mutex mutex_;
    std::condition_variable waiting_;
    common::FramePtr pending_;
    bool stopping_ = false;
    long taken_ = 0, dropped_ = 0;
    std::thread worker_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRAME_TAP_H
