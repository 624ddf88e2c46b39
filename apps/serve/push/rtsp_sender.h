// An RTSP push by FFmpeg's RTSP muxer (ANNOUNCE, SETUP and RECORD, RTP
// interleaved over the TCP connection), fed by the push pipeline's appsink
// on its streaming thread. GStreamer's own sender asks for "mode=RECORD",
// which FFmpeg's listener (ffmpeg -rtsp_flags listen) refuses; FFmpeg's
// muxer is taken by it and by every other receiver alike. A failure is
// posted as the appsink's error, so the push's bus tells it as any sender's.
#ifndef TWINCAM_SERVE_RTSP_SENDER_H
#define TWINCAM_SERVE_RTSP_SENDER_H

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <string>

struct AVFormatContext;

namespace twincam::serve {

class RtspSender {
public:
    // Sends what appsink takes to url (rtsp://[user:password@]host[:port]/path).
    RtspSender(std::string url, GstElement *appsink);
    // Call once the pipeline is stopped: it ends the session (TEARDOWN), briefly.
    ~RtspSender();
    RtspSender(const RtspSender &) = delete;
    RtspSender &operator=(const RtspSender &) = delete;

    // Before the pipeline stops: a write that waits on the network gives up within moments.
    void Abort();
    // Whether the receiver took the stream (RECORD answered).
    bool Recording() const { return recording_; }

    // Whether this build sends RTSP with FFmpeg.
    static bool Built();

private:
    GstFlowReturn Write(GstSample *sample);
    bool Open(GstCaps *caps, const guint8 *unit, gsize size, GstClockTime pts, std::string *error);
    void Fail(const std::string &error);

    const std::string url_;
    GstElement *const appsink_;
    AVFormatContext *out_ = nullptr;
    GstClockTime first_ = GST_CLOCK_TIME_NONE;
    bool failed_ = false;  // on the streaming thread
    std::atomic<bool> recording_{false};
    std::atomic<long long> giveUpAt_{0};  // steady ns after which network waits end; 0: never
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_SENDER_H
