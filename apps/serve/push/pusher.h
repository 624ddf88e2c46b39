// One push: a camera's H.264 (main or sub) to one target. Encoded frames
// come from the encoder's thread into a bounded queue (an appsrc of about
// 2 s); past it the push skips to the next key frame and counts what it
// skipped. Its own thread connects, watches the sender's bus, and after a
// failure tries again, first within a second, then waiting twice as long
// each time up to the longest wait; each try starts at a key frame. The
// encoder's thread never waits on the network: connecting and tearing down
// happen on the push's thread, outside the lock that frames take.
#ifndef TWINCAM_SERVE_PUSHER_H
#define TWINCAM_SERVE_PUSHER_H

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "channel.h"
#include "event_bus.h"
#include "h264_feeder.h"
#include "push_figures.h"
#include "push_target.h"
#include "stats.h"
#include "ticker.h"

namespace twincam::serve {

class Pusher {
public:
    // fps: the stream's rate, which sizes the queue.
    // events (or nothing) is told when the push goes down and when it sends again.
    Pusher(Channel *channel, PushTarget target, Clock::duration longestWait, int fps, EventBus *events = nullptr);
    ~Pusher();
    Pusher(const Pusher &) = delete;
    Pusher &operator=(const Pusher &) = delete;

    // Takes the encoder and starts trying.
    void Start();
    void Stop();
    PushTargetFigures Figures();

    // The sender's launch description for a target, its sink named "sink"
    // and the element before it "last"; the URL is set on the sink apart.
    static std::string Description(const PushTarget &target);
    // Whether FFmpeg sends to the target (plain RTSP, where this build has it).
    static bool ByFfmpeg(const PushTarget &target);

private:
    void Tell(EventKind kind) const;
    struct Run;
    H264Encoder *Encoder() const;
    void Feed(const EncodedFrame &f);
    bool Begin(Run &run, const EncodedFrame &f);
    std::string Explained(const Run &run, const std::string &error) const;
    void Tick();
    std::unique_ptr<Run> Connect(std::string *error);
    std::string Watch(Run &run);
    bool Connected(Run &run) const;
    void Sent(Run &run, gsize bytes, GstClockTime pts);
    void Failed(const std::string &error);
    void Sending();
    std::string Masked(std::string text) const;

    Channel *const channel_;
    const PushTarget target_;
    const Clock::duration longestWait_;
    const int fps_;
    EventBus *const events_;
    Attachment encoded_;
    common::Ticker ticker_;

    std::mutex mutex_;  // run_'s feeding and the figures: taken on the encoder's thread and the push's
    std::unique_ptr<Run> run_;
    Clock::duration wait_{};
    Clock::time_point retryAt_{};
    bool failing_ = false;  // a failure was logged and no recovery since
    std::string state_ = "connecting", lastError_;
    long reconnects_ = 0, dropped_ = 0;
    std::atomic<long long> sent_{0};
    common::RecentValues sentMs_{1024};  // from a frame's read to its leaving for the sender
    Histogram delay_ = DelayHistogram();
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PUSHER_H
