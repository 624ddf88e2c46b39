// One camera's packets for WebRTC: while any session watches, the camera's
// H.264 encoder is taken and packetised once into RTP, and every packet
// goes to every session. The first session's payload type is the feed's:
// sessions of the same browser share its packets uncopied.
#ifndef TWINCAM_SERVE_WEBRTC_FEED_H
#define TWINCAM_SERVE_WEBRTC_FEED_H

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "h264_feeder.h"
#include "histogram.h"
#include "stamp_queue.h"
#include "webrtc_session.h"

namespace twincam::serve {

struct WebRtcFeed {
    explicit WebRtcFeed(Channel *c) : channel(c) {}
    ~WebRtcFeed();
    Channel *const channel;
    std::atomic<int> sessions{0};
    std::atomic<long long> bytes{0};

    // The first session starts the packetiser; the last one's leaving stops it.
    void Join(const std::shared_ptr<WebRtcSession> &session);
    void Leave(const WebRtcSession *session);
    // The profile of the encoder's stream, once seen ("" before).
    std::string Profile();
    // From a frame's capture to its packetising.
    Histogram Delay();

private:
    void Feed(const EncodedFrame &frame);
    void Packet(GstBuffer *packet);
    bool StartPacketiser(int payload);

    std::mutex controlMutex_;  // joins and leaves, one at a time; the pipeline
    GstElement *pipeline_ = nullptr;
    Attachment encoded_;
    std::mutex mutex_;  // what the encoder's and the packets' threads read
    std::vector<std::shared_ptr<WebRtcSession>> sessions_;
    H264Feeder feeder_;
    GstClockTime lastFed_ = GST_CLOCK_TIME_NONE;
    bool keyAsked_ = false;
    common::StampQueue<PacketCapture> captures_;  // the frames fed, by their stamp
    std::pair<GstClockTime, std::optional<PacketCapture>> packing_{GST_CLOCK_TIME_NONE, std::nullopt};  // the frame being sent
    int payload_ = 96;
    std::string profile_;
    Histogram delay_ = DelayHistogram();
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_FEED_H
