#include "rtsp_mount.h"

#include <memory>
#include <utility>

namespace twincam::serve {

using common::Clock;

namespace {
// Access units a media may have waiting; past it a slow media skips to the
// next key frame rather than holding up the encoder or growing.
constexpr guint kQueuedFrames = 30;

GstBuffer *ProbedBuffer(GstPadProbeInfo *info) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) return GST_PAD_PROBE_INFO_BUFFER(info);
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    return gst_buffer_list_length(list) > 0 ? gst_buffer_list_get(list, 0) : nullptr;
}
}  // namespace

RtspMount::RtspMount(Channel *c, H264Encoder *e) : channel(c), encoder(e), feeder_(kQueuedFrames) {}

// On the encoder's thread. Frames are wanted only while the media plays:
// before, the source gets its clock a moment ahead of its base time, and a
// frame stamped in between would wait for its time for ever; while paused,
// the base time is about to change. Each is stamped with its capture's
// running time, so that its RTP time is when it was captured; one captured
// before the media played is left out, and the next key frame starts it.
void RtspMount::Feed(GstElement *src, const EncodedFrame &frame) {
    GST_OBJECT_LOCK(src);
    const bool playing = GST_STATE(src) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(src);
    if (!playing) return;
    GstClockTime pts = H264Feeder::CaptureRunningTime(src, frame.readAt);
    std::lock_guard<std::mutex> lock(mutex_);
    if (src != feeder_.appsrc()) return;
    // Times only rise, whatever a "no signal" frame's read time says.
    if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(lastFed_) && pts <= lastFed_) pts = lastFed_ + 1;
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !feeder_.Feed(frame, pts)) {
        // The key frame asked for as the client played may have come before the media did.
        if (!std::exchange(keyAsked_, true)) encoder->KeyFrame();
        return;
    }
    keyAsked_ = false;
    lastFed_ = pts;
    queued_.Add(pts, frame.readAt);
}

// A payloaded frame leaves: the first packet of each counts.
void RtspMount::Sent(GstClockTime pts) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pts == lastSent_) return;
    lastSent_ = pts;
    if (const std::optional<Clock::time_point> readAt = queued_.Take(pts)) {
        sentMs_.Add(std::chrono::duration<double, std::milli>(Clock::now() - *readAt).count());
        delay_.Observe(Clock::now() - *readAt);
    }
}

void RtspMount::Configure(GstRTSPMedia *made) {
    GstElement *bin = gst_rtsp_media_get_element(made);
    GstElement *src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    GstElement *pay = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "pay0");
    gst_object_unref(bin);
    g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-buffers", guint64{0}, nullptr);
    GstPad *pad = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      [](GstPad *, GstPadProbeInfo *info, gpointer mount) {
                          if (GstBuffer *b = ProbedBuffer(info)) static_cast<RtspMount *>(mount)->Sent(GST_BUFFER_PTS(b));
                          return GST_PAD_PROBE_OK;
                      },
                      this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(pay);
    g_signal_connect(made, "unprepared", G_CALLBACK(+[](GstRTSPMedia *m, RtspMount *mount) { mount->Unprepared(m); }), this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        media_ = made;
        feeder_.Bind(src);
        keyAsked_ = false;
        lastFed_ = GST_CLOCK_TIME_NONE;
    }
    // The consumer keeps its own reference: it may still run while the media goes.
    std::shared_ptr<GstElement> held(src, gst_object_unref);
    Attachment attached = encoder->Attach([this, held](const EncodedFrame &frame) { Feed(held.get(), frame); });
    Attachment previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(encoded_, std::move(attached));
    }
    // Not under mutex_: the encoder holds its consumers while one takes it.
    previous.Reset();
}

void RtspMount::Unprepared(GstRTSPMedia *ended) {
    Attachment encoded;
    {
        // A media that ends after its successor started leaves it alone.
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended != nullptr && ended != media_) return;
        media_ = nullptr;
        encoded = std::move(encoded_);
        feeder_.Unbind();
        queued_.Clear();
        lastSent_ = GST_CLOCK_TIME_NONE;
    }
    // As in Configure, not under mutex_; once it returns, nothing is pushed.
    encoded.Reset();
}

RtspFigures RtspMount::Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    const common::Spread sent = sentMs_.Summary();
    return RtspFigures{url, clients.load(), sent.median, sent.p99, {}, 0, delay_};
}

}  // namespace twincam::serve
