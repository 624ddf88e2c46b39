#include "webrtc_feed.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <utility>

#include "gst_frames.h"
#include "log.h"
#include "webrtc_session.h"

namespace twincam::serve {

WebRtcFeed::~WebRtcFeed() {
    encoded_.Reset();
    if (pipeline_ != nullptr) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
}

// SPS and PPS come with every key frame from the encoder already.
bool WebRtcFeed::StartPacketiser(int payload) {
    const std::string launch = "appsrc name=src is-live=true format=time do-timestamp=true ! rtph264pay pt=" +
                               std::to_string(payload) +
                               " mtu=1200 config-interval=0 aggregate-mode=zero-latency ! appsink name=sink sync=false";
    std::string error;
    GstElement *made = common::Launch(launch, &error);
    if (made == nullptr) {
        Log(Level::kError, "%s: WebRTC's packetiser cannot be made: %s", ChannelTitle(channel->id()).c_str(), error.c_str());
        return false;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(made), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *appsink, gpointer self) {
        if (GstSample *sample = gst_app_sink_pull_sample(appsink)) {
            static_cast<WebRtcFeed *>(self)->Packet(gst_sample_get_buffer(sample));
            gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(made, GST_STATE_PLAYING);
    GstElement *src = gst_bin_get_by_name(GST_BIN(made), "src");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        feeder_.Bind(src);
        payload_ = payload;
        lastFed_ = GST_CLOCK_TIME_NONE;
        keyAsked_ = false;
        captures_.Clear();
    }
    gst_object_unref(src);
    pipeline_ = made;
    return true;
}

void WebRtcFeed::Join(const std::shared_ptr<WebRtcSession> &session) {
    std::lock_guard<std::mutex> control(controlMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(session);
    }
    if (pipeline_ != nullptr || !StartPacketiser(session->payload)) return;
    // Not under mutex_: the encoder holds its consumers while one takes it.
    encoded_ = channel->h264()->Attach([this](const EncodedFrame &frame) { Feed(frame); });
}

void WebRtcFeed::Leave(const WebRtcSession *session) {
    std::lock_guard<std::mutex> control(controlMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [session](const auto &s) { return s.get() == session; }),
                        sessions_.end());
        if (!sessions_.empty()) return;
        feeder_.Unbind();
    }
    // As in Join, not under mutex_; once it returns, nothing is pushed.
    encoded_.Reset();
    if (pipeline_ != nullptr) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(std::exchange(pipeline_, nullptr));
    }
}

std::string WebRtcFeed::Profile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return profile_;
}

// On the encoder's thread: the access unit's memory, not a copy, stamped
// with its capture's running time so that its RTP time is when it was
// captured; one captured before the packetiser started is left out, and
// the next key frame starts it.
void WebRtcFeed::Feed(const EncodedFrame &frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (profile_.empty()) {
        const char *name = gst_structure_get_string(gst_caps_get_structure(frame.caps, 0), "profile");
        profile_ = name != nullptr ? name : "";
    }
    if (feeder_.appsrc() == nullptr) return;
    GstClockTime pts = H264Feeder::CaptureRunningTime(feeder_.appsrc(), frame.readAt);
    // Times only rise, whatever a "no signal" frame's read time says.
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(lastFed_) && pts <= lastFed_) pts = lastFed_ + 1;
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !feeder_.Feed(frame, pts)) {
        if (!GST_CLOCK_TIME_IS_VALID(pts) && !std::exchange(keyAsked_, true)) channel->h264()->KeyFrame();
        return;
    }
    keyAsked_ = false;
    lastFed_ = pts;
    captures_.Add(pts, PacketCapture{frame.readAt, frame.wallAt});
    delay_.Observe(Clock::now() - frame.readAt);
}

Histogram WebRtcFeed::Delay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_;
}

// On the packetiser's thread: one packet to every session.
void WebRtcFeed::Packet(GstBuffer *packet) {
    std::vector<std::shared_ptr<WebRtcSession>> to;
    int sent = 0;
    std::optional<PacketCapture> capture;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        to = sessions_;
        sent = payload_;
        // A frame's packets share its stamp: the first of them takes its capture.
        if (const GstClockTime pts = GST_BUFFER_PTS(packet); pts != packing_.first) packing_ = {pts, captures_.Take(pts)};
        capture = packing_.second;
    }
    const auto size = static_cast<long long>(gst_buffer_get_size(packet));
    for (const auto &session : to) {
        if (session->Send(packet, sent, capture ? &*capture : nullptr)) bytes += size;
    }
}

}  // namespace twincam::serve
