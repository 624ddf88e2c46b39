#include "h264_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "channel_names.h"
#include "gst_frames.h"
#include "h264_options.h"
#include "log.h"
#include "stamp_queue.h"

namespace twincam::serve {
namespace {
// Frames that may wait for the encoder; a viewer wants the newest, so past
// this the oldest is dropped and a slow encoder never holds up the reader.
constexpr int kQueuedFrames = 2;
constexpr auto kRetryAfter = std::chrono::seconds(1);

int64_t Ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// appsrc, the --encoder fragment, h264parse and an appsink.
class GstH264Encoder : public H264Encoder {
public:
    GstH264Encoder(int channel, Settings settings) : channel_(channel), settings_(std::move(settings)) {}
    ~GstH264Encoder() override { Stop(); }
    GstH264Encoder(const GstH264Encoder &) = delete;
    GstH264Encoder &operator=(const GstH264Encoder &) = delete;

    Attachment Attach(Consumer consumer) override;
    void KeyFrame() override { keyWanted_ = true; }
    void Hand(const common::FramePtr &frame) override;
    void Stop() override;
    bool running() const override { return running_.load(); }
    long encoded() const override { return encoded_.load(); }

private:
    struct Pending {
        common::WallClock::time_point wallAt;
        bool placeholder;
        std::vector<common::CaptureTime> captures;
    };
    struct Attached {
        Consumer consumer;
        bool started = false;  // has had its first key frame
    };
    bool Start(const common::Frame &first);
    void Deliver(GstBuffer *buffer, GstCaps *caps, int64_t pts);
    Clock::time_point Epoch() const { return Clock::time_point(Clock::duration(epoch_.load())); }

    const int channel_;
    const Settings settings_;
    // Lock order: consumersMutex_ (held while consumers run) before pendingMutex_.
    std::mutex consumersMutex_;
    std::map<int, Attached> consumers_;
    int nextId_ = 0;
    std::atomic<int> attached_{0};
    std::atomic<bool> keyWanted_{false}, running_{false};
    std::atomic<long> encoded_{0};
    std::mutex pendingMutex_;
    common::StampQueue<Pending> pending_;  // frames in the encoder, by pts
    // The reader's alone:
    GstElement *pipeline_ = nullptr, *source_ = nullptr, *sink_ = nullptr;
    std::atomic<Clock::rep> epoch_{0};  // read time of pts 0, read on the encoder's thread too
    Clock::time_point retryAt_{};  // after a failure, when to try again
    double share_ = 0;  // of a frame, where the stream is slower than the camera
};

}  // namespace

std::string H264Missing() { return ""; }

std::unique_ptr<H264Encoder> MakeH264Encoder(int channel, H264Encoder::Settings settings) {
    return std::make_unique<GstH264Encoder>(channel, std::move(settings));
}

Attachment GstH264Encoder::Attach(Consumer consumer) {
    std::lock_guard<std::mutex> lock(consumersMutex_);
    const int id = ++nextId_;
    consumers_.emplace(id, Attached{std::move(consumer)});
    ++attached_;
    keyWanted_ = true;
    return Attachment([this, id] {
        std::lock_guard<std::mutex> lock(consumersMutex_);
        if (consumers_.erase(id) > 0) --attached_;
    });
}

bool GstH264Encoder::Start(const common::Frame &first) {
    common::InitGStreamer();
    // SPS and PPS before every key frame, so a consumer may start at any.
    const std::string launch = common::H264Head(settings_.encoder) +
                               " config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au"
                               " ! appsink name=sink sync=false";
    std::string error;
    pipeline_ = common::Launch(launch, &error);
    if (pipeline_ == nullptr) {
        Log(Level::kError, "%s: the H.264 encoder cannot be made: %s", ChannelTitle(channel_).c_str(), error.c_str());
        return false;
    }
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    common::ConfigureFrameSource(source_, settings_.width, settings_.height, settings_.fps, kQueuedFrames,
                                 common::FrameUse::kLiveView);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *sink, gpointer self) {
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) return GST_FLOW_EOS;
        // Encoders shift their output's times (by 1000 hours, so that no DTS is
        // negative) and say so in the segment: its running time is our pts.
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        const guint64 pts = gst_segment_to_running_time(gst_sample_get_segment(sample), GST_FORMAT_TIME,
                                                        GST_BUFFER_PTS(buffer));
        static_cast<GstH264Encoder *>(self)->Deliver(buffer, gst_sample_get_caps(sample), static_cast<int64_t>(pts));
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
    epoch_ = first.readAt.time_since_epoch().count();
    keyWanted_ = false;  // the first frame is a key frame anyway
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Log(Level::kError, "%s: the H.264 encoder does not start: %s", ChannelTitle(channel_).c_str(), common::BusError(pipeline_, 0).c_str());
        Stop();
        return false;
    }
    running_ = true;
    return true;
}

void GstH264Encoder::Hand(const common::FramePtr &frame) {
    if (attached_.load() == 0) return Stop();
    // Slower than the camera: every other frame at half its rate, and so on.
    if (settings_.inputFps > settings_.fps) {
        share_ += static_cast<double>(settings_.fps) / settings_.inputFps;
        if (share_ < 1) return;
        share_ -= 1;
    }
    if (pipeline_ == nullptr && (Clock::now() < retryAt_ || !Start(*frame))) {
        retryAt_ = Clock::now() + kRetryAfter;
        return;
    }
    if (const std::string error = common::BusError(pipeline_, 0); !error.empty()) {
        Log(Level::kError, "%s: the H.264 encoder failed: %s", ChannelTitle(channel_).c_str(), error.c_str());
        Stop();
        retryAt_ = Clock::now() + kRetryAfter;
        return;
    }
    const int64_t pts = std::max<int64_t>(0, Ns(frame->readAt - Epoch()));
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.Add(static_cast<uint64_t>(pts), {frame->wallAt, frame->placeholder, common::CapturesOf(*frame)});
    }
    if (keyWanted_.exchange(false)) {
        gst_element_send_event(sink_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    GstBuffer *buffer = common::WrapFrame(frame);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    gst_app_src_push_buffer(GST_APP_SRC(source_), buffer);
}

// On the encoder's thread: the frame's times back by its pts (the encoder
// keeps their order and drops none), said in the unit's capture SEI, then
// to every consumer.
void GstH264Encoder::Deliver(GstBuffer *buffer, GstCaps *caps, int64_t pts) {
    EncodedFrame f{nullptr, caps, Epoch() + std::chrono::nanoseconds(pts), {},
                   !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), false};
    std::vector<common::CaptureTime> captures;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (std::optional<Pending> known = pending_.Take(static_cast<uint64_t>(pts))) {
            f.wallAt = known->wallAt;
            f.placeholder = known->placeholder;
            captures = std::move(known->captures);
        }
    }
    f.buffer = common::WithCaptureSei(buffer, captures);
    ++encoded_;
    {
        std::lock_guard<std::mutex> lock(consumersMutex_);
        for (auto &[id, attached] : consumers_) {
            if (!attached.started && !f.key) continue;
            attached.started = true;
            attached.consumer(f);
        }
    }
    gst_buffer_unref(f.buffer);
}

void GstH264Encoder::Stop() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(source_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
    pipeline_ = source_ = sink_ = nullptr;
    running_ = false;
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.Clear();
}

}  // namespace twincam::serve
