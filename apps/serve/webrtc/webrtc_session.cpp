#include "webrtc_session.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <utility>

#include "h264_feeder.h"
#include "log.h"

namespace twincam::serve {

using common::Clock;

namespace {
constexpr auto kGone = std::chrono::seconds(10);  // disconnected, or no report heard, this long: the peer has gone
constexpr auto kConnectWithin = std::chrono::seconds(30);  // an answered session that never connects
constexpr auto kKeyFrameEvery = std::chrono::seconds(1);   // a peer's requests for key frames, at most
constexpr guint kQueuedPackets = 400;  // a peer's packets waiting; past it, it skips to the next key frame

// Whether a packet starts a key frame: its parameter sets or its IDR slice,
// alone, aggregated (STAP-A) or the first fragment (FU-A).
bool StartsKeyFrame(GstBuffer *packet) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return false;
    const auto *p = static_cast<const guint8 *>(gst_rtp_buffer_get_payload(&rtp));
    const guint size = gst_rtp_buffer_get_payload_len(&rtp);
    bool key = false;
    const auto keyType = [](guint8 nal) { return (nal & 0x1f) == 7 || (nal & 0x1f) == 5; };
    if (size >= 2) {
        const int type = p[0] & 0x1f;
        if (type == 24) {
            for (guint at = 1; at + 2 < size && !key; at += 2 + (p[at] << 8 | p[at + 1])) key = keyType(p[at + 2]);
        } else {
            key = type == 28 ? (p[1] & 0x80) != 0 && keyType(p[1]) : keyType(p[0]);
        }
    }
    gst_rtp_buffer_unmap(&rtp);
    return key;
}

// A packet under another payload type: its own copy.
GstBuffer *Retyped(GstBuffer *packet, int payload) {
    GstBuffer *copy = gst_buffer_copy_deep(packet);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(copy, GST_MAP_WRITE, &rtp)) {
        gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(payload));
        gst_rtp_buffer_unmap(&rtp);
    }
    return copy;
}

// abs-capture-time carries the capture's NTP time; playout-delay at 0 to 0
// asks the receiver to play each frame at once rather than buffer it.
void WriteExtensions(GstBuffer *out, const OfferedExtensions &ids, const PacketCapture &capture) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if ((ids.captureTime == 0 && ids.playoutDelay == 0) || !gst_rtp_buffer_map(out, GST_MAP_READWRITE, &rtp)) return;
    if (ids.captureTime != 0) {
        guint8 ntp[8];
        GST_WRITE_UINT64_BE(ntp, common::NtpTime(capture.wallAt));
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(ids.captureTime), ntp, sizeof ntp);
    }
    if (ids.playoutDelay != 0) {
        const guint8 none[3] = {0, 0, 0};
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(ids.playoutDelay), none, sizeof none);
    }
    gst_rtp_buffer_unmap(&rtp);
}

}  // namespace

void WebRtcSession::Answer(OfferAnswer answer) {
    WebRtcService::Answered once;
    {
        std::lock_guard<std::mutex> lock(mutex);
        once = std::move(answered);
        answered = nullptr;
        if (answer.status >= 400) failed = true;
    }
    if (once) once(std::move(answer));
}

void WebRtcSession::Fail(int status, const std::string &why) {
    Log(Level::kWarning, "WebRTC session of %s: %s", ChannelTitle(channel->id()).c_str(), why.c_str());
    Answer(OfferAnswer{status, "", "", why});
}

bool WebRtcSession::Pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<bool>(answered);
}

bool WebRtcSession::Send(GstBuffer *packet, int feedPayload, const PacketCapture *capture) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected || source == nullptr) return false;
    const guint64 level = gst_app_src_get_current_level_buffers(GST_APP_SRC(source));
    const bool full = level >= kQueuedPackets, overflowing = level >= 2ULL * kQueuedPackets;
    if (!gate.Pass(full, overflowing, [packet] { return StartsKeyFrame(packet); })) return false;
    GstBuffer *out = payload == feedPayload ? gst_buffer_copy(packet) : Retyped(packet, payload);
    // The capture's running time here, as the feed's RTP time is: the sender
    // reports then map RTP time to the capture's UTC. Unknown, the appsrc stamps it.
    GST_BUFFER_PTS(out) = GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
    if (capture != nullptr) {
        GST_BUFFER_PTS(out) = H264Feeder::CaptureRunningTime(source, capture->readAt);
        WriteExtensions(out, extensions, *capture);
    }
    gst_app_src_push_buffer(GST_APP_SRC(source), out);
    return true;
}

void WebRtcSession::KeyFrame() {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (now - keyAskedAt < kKeyFrameEvery) return;
        keyAskedAt = now;
    }
    channel->h264()->KeyFrame();
}

// Connected: a key frame at once, so a picture appears now, not at the next one.
void WebRtcSession::StateChanged(GstWebRTCPeerConnectionState now) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = now;
        if (now == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED) troubleSince = Clock::now();
        if (now != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
        connected = true;
        gate.Close();
        connectedAt = Clock::now();  // reports are heard from now on
        keyAskedAt = {};
    }
    KeyFrame();
}

bool WebRtcSession::Expired(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex);
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return true;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return now - troubleSince > kGone;
        default: break;
    }
    if (!connected) return failed || now - created > kConnectWithin;
    // A peer that closed or vanished says nothing ICE hears of; its reports stop.
    return failed || now - std::max(Clock::time_point(Clock::duration(heardAt.load())), connectedAt) > kGone;
}

void WebRtcSession::Close() {
    GstElement *src = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        src = std::exchange(source, nullptr);
    }
    if (pipeline != nullptr) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        pipeline = nullptr;
    }
    if (src != nullptr) gst_object_unref(src);
    Answer(OfferAnswer{503, "", "", "the session ended before it was answered"});
    slot.Reset();
}

}  // namespace twincam::serve
