// One stream's RTSP mount (a camera's main stream, or its sub stream).
// While a client watches, its media's appsrc takes the access units of
// that stream's encoder (shared with WebRTC and the recorder), restamped to the media's clock, and packetises them once for
// all its clients; for the sent figure, each one's read time is kept by
// that stamp until its RTP packets leave.
#ifndef TWINCAM_SERVE_RTSP_MOUNT_H
#define TWINCAM_SERVE_RTSP_MOUNT_H

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <mutex>
#include <string>

#include "channel.h"
#include "h264_feeder.h"
#include "rtsp_figures.h"
#include "stamp_queue.h"
#include "stats.h"

namespace twincam::serve {

struct RtspMount {
    // encoder: the channel's main stream's, or its sub stream's.
    RtspMount(Channel *c, H264Encoder *encoder);
    Channel *const channel;
    H264Encoder *const encoder;
    std::string url;
    std::atomic<int> clients{0};  // playing

    // A media is made for the first client: its appsrc starts taking the camera's H.264.
    void Configure(GstRTSPMedia *media);
    // The last client left (or the server stops, with nullptr): the mount lets go of the encoder.
    void Unprepared(GstRTSPMedia *ended);
    RtspFigures Figures();

private:
    void Feed(GstElement *src, const EncodedFrame &frame);
    void Sent(GstClockTime pts);

    std::mutex mutex_;
    GstRTSPMedia *media_ = nullptr;  // the one running, not referenced
    H264Feeder feeder_;              // into its appsrc
    Attachment encoded_;
    bool keyAsked_ = false;                      // while the feeder awaits a key frame
    common::StampQueue<common::Clock::time_point> queued_;  // read times of the units pushed, by their stamp
    GstClockTime lastSent_ = GST_CLOCK_TIME_NONE;
    GstClockTime lastFed_ = GST_CLOCK_TIME_NONE;
    common::RecentValues sentMs_{1024};
    Histogram delay_ = DelayHistogram();
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_MOUNT_H
