// The one way a front end feeds a channel's H.264 into a pipeline of its
// own: the access unit's memory (not a copy) into an appsrc, under the
// caps the encoder gave, restamped to the pipeline's times, from a key
// frame on and again from the next one whenever the appsrc falls behind.
// Not locked: its owner calls it under its own lock.
#ifndef TWINCAM_SERVE_H264_FEEDER_H
#define TWINCAM_SERVE_H264_FEEDER_H

#include <gst/gst.h>

#include "h264_encoder.h"
#include "key_frame_gate.h"

namespace twincam::serve {

class H264Feeder {
public:
    // maxQueued: units the appsrc may hold before it skips to a key frame; 0 never.
    explicit H264Feeder(guint maxQueued = 0) : maxQueued_(maxQueued) {}
    ~H264Feeder() { Unbind(); }
    H264Feeder(const H264Feeder &) = delete;
    H264Feeder &operator=(const H264Feeder &) = delete;

    // Feeds appsrc from the next key frame on (taking a reference to it).
    void Bind(GstElement *appsrc);
    void Unbind();
    GstElement *appsrc() const { return appsrc_; }

    // The unit into the appsrc stamped pts (GST_CLOCK_TIME_NONE: the appsrc
    // stamps it); false when it was not fed: unbound, or awaiting a key frame.
    bool Feed(const EncodedFrame &frame, GstClockTime pts);

    // The running time, on element's pipeline clock, of the instant a frame
    // read at readAt was captured: as its pts, RTP time is capture time, and
    // the sender reports (which pair that clock with the real-time clock) map
    // it to the capture's UTC. GST_CLOCK_TIME_NONE while the pipeline has no
    // clock, or for a frame captured before the pipeline started.
    static GstClockTime CaptureRunningTime(GstElement *element, Clock::time_point readAt);

private:
    const guint maxQueued_;
    GstElement *appsrc_ = nullptr;
    bool capsSet_ = false;
    KeyFrameGate gate_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_H264_FEEDER_H
