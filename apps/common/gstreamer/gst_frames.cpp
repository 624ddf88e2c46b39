/*
 * Implements the GStreamer helpers declared in gst_frames.h. Frames enter an appsrc as zero-copy
 * buffers, and recordings push through PushWaiting, which polls the bus so that a failed pipeline
 * ends the wait. Pipelines are launched, checked for missing elements and awaited through their
 * bus. CaptureSeiStamper pairs the captures recorded by Add, keyed by the pts a frame was pushed
 * with, with the encoded units leaving the element's src pad; a pad probe swaps each matched unit
 * for a copy carrying the SEI. Add must come before the push, since Take discards every older
 * entry it passes.
 */
#include "gst_frames.h"

#include <mutex>

namespace twincam::common {

void InitGStreamer() {
    // call_once makes repeated or concurrent calls initialise only once.
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstBuffer *WrapFrame(FramePtr frame) {
    // The heap-held FramePtr keeps the frame alive while GStreamer holds the memory; the destroy
    // notify deletes it, which lets go of the frame.
    auto *held = new FramePtr(std::move(frame));
    const Frame &f = **held;
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t *>(f.data), f.size, 0, f.size,
                                       held, [](gpointer p) { delete static_cast<FramePtr *>(p); });
}

void ConfigureFrameSource(GstElement *appsrc, int width, int height, int fps, int maxBuffers, FrameUse use) {
    // Only a live view is live and leaky downstream. A recording is not leaky, and block=FALSE
    // keeps its pushes from stalling, so its writer waits in PushWaiting instead; max-bytes 0
    // leaves the buffer count as the only limit.
    const bool live = use == FrameUse::kLiveView;
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1,
                                        nullptr);
    g_object_set(appsrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", live, "max-buffers",
                 static_cast<guint64>(maxBuffers), "max-bytes", static_cast<guint64>(0), "block", FALSE,
                 "leaky-type", live ? GST_APP_LEAKY_TYPE_DOWNSTREAM : GST_APP_LEAKY_TYPE_NONE, nullptr);
    // The appsrc keeps its own reference to the caps.
    gst_caps_unref(caps);
}

std::string PushWaiting(GstElement *pipeline, GstElement *appsrc, GstBuffer *buffer, int maxBuffers) {
    // Polls every 2 ms instead of blocking, checking the bus without waiting each time. With
    // maxBuffers 8, a level of 8 waits and a level of 7 pushes.
    while (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc)) >= static_cast<guint64>(maxBuffers)) {
        if (std::string error = BusError(pipeline, 0); !error.empty()) {
            // The buffer was never handed over, so it is freed here.
            gst_buffer_unref(buffer);
            return error;
        }
        g_usleep(2000);
    }
    // The appsrc takes the buffer whatever the push returns, so a failed push does not unref it.
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) == GST_FLOW_OK) return "";
    const std::string error = BusError(pipeline, 0);
    return error.empty() ? "the encoder stopped" : error;
}

std::string MissingElement(std::initializer_list<const char *> elements) {
    for (const char *name : elements) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (factory == nullptr) {
            return std::string("GStreamer's ") + name +
                   " is not installed (gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad)";
        }
        // The factory lookup returned a reference, released once the element is known to exist.
        gst_object_unref(factory);
    }
    return "";
}

std::string CheckH264Pipeline(std::initializer_list<const char *> elements, const std::string &encoder) {
    if (std::string missing = MissingElement(elements); !missing.empty()) return missing;
    GError *wrong = nullptr;
    // Parses the encoder fragment alone as a bin with its unlinked pads ghosted, which checks its
    // syntax and elements; the bin itself is discarded.
    GstElement *bin = gst_parse_bin_from_description(encoder.c_str(), TRUE, &wrong);
    if (bin != nullptr) gst_object_unref(bin);
    // A bin can come back together with an error, so the error alone decides.
    if (wrong == nullptr) return "";
    std::string why = "--encoder '" + encoder + "': " + wrong->message;
    g_error_free(wrong);
    return why;
}

namespace {

// An error message as "element: reason"; takes the message.
std::string ErrorText(GstMessage *msg) {
    GError *error = nullptr;
    gst_message_parse_error(msg, &error, nullptr);
    std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + error->message;
    g_error_free(error);
    gst_message_unref(msg);
    return text;
}

GstMessage *Pop(GstElement *pipeline, GstClockTime timeout, GstMessageType types) {
    // The bus reference is released at once; the popped message, if any, is the caller's.
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, timeout, types);
    gst_object_unref(bus);
    return msg;
}

}  // namespace

GstElement *Launch(const std::string &description, std::string *error) {
    GError *failure = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &failure);
    // A pipeline returned alongside an error counts as a failure, and that partial pipeline is
    // released.
    if (pipeline != nullptr && failure == nullptr) return pipeline;
    *error = failure != nullptr ? failure->message : "no pipeline";
    if (failure != nullptr) g_error_free(failure);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
}

std::string BusError(GstElement *pipeline, GstClockTime timeout) {
    // Filtered popping discards non-error messages it meets on the way.
    GstMessage *msg = Pop(pipeline, timeout, GST_MESSAGE_ERROR);
    return msg == nullptr ? "" : ErrorText(msg);
}

std::string AwaitEnd(GstElement *pipeline, GstClockTime timeout) {
    GstMessage *msg = Pop(pipeline, timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg == nullptr) return "the stream did not end in time";
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) return ErrorText(msg);
    gst_message_unref(msg);
    return "";
}

GstBuffer *WithCaptureSei(GstBuffer *unit, const std::vector<CaptureTime> &times) {
    GstMapInfo map;
    // An unmappable unit passes unchanged, as a new reference because the probe unrefs the
    // original.
    if (!gst_buffer_map(unit, &map, GST_MAP_READ)) return gst_buffer_ref(unit);
    const size_t size = map.size, at = FirstSlice(map.data, map.size);
    gst_buffer_unmap(unit, &map);
    const std::string sei = CaptureSei(times);
    GstBuffer *out = gst_buffer_new();
    // Copies flags and times only. The memory is then shared in three parts: for a 1000-byte unit
    // whose first slice is at 40, it is [0,40), the SEI, then [40,1000).
    gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    if (at > 0) gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, 0, at);
    // The SEI bytes are duplicated so they outlive the local string; g_free releases them with the
    // memory.
    gpointer bytes = g_memdup2(sei.data(), sei.size());
    gst_buffer_append_memory(out, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, bytes, sei.size(), 0, sei.size(),
                                                         bytes, g_free));
    if (at < size) gst_buffer_copy_into(out, unit, GST_BUFFER_COPY_MEMORY, at, size - at);
    return out;
}

CaptureSeiStamper::CaptureSeiStamper(GstElement *element) : pad_(gst_element_get_static_pad(element, "src")) {
    // The stamper is the probe's data, so it must outlive streaming on this pad.
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &CaptureSeiStamper::Stamp, this, nullptr);
}

CaptureSeiStamper::~CaptureSeiStamper() {
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
}

void CaptureSeiStamper::Add(GstClockTime pts, std::vector<CaptureTime> captures) {
    // The lock is needed because Add runs on the pushing thread while Stamp runs on the element's
    // streaming thread.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.Add(pts, std::move(captures));
}

// Encoders shift their output's times (so that no DTS is negative) and say
// so in the segment: a unit's running time is the pts its frame went in with.
GstPadProbeReturn CaptureSeiStamper::Stamp(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
    auto *self = static_cast<CaptureSeiStamper *>(data);
    GstBuffer *unit = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime pts = GST_BUFFER_PTS(unit);
    // Without a segment event, the buffer's own pts is used.
    if (GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment *segment = nullptr;
        gst_event_parse_segment(event, &segment);
        pts = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
        gst_event_unref(event);
    }
    std::optional<std::vector<CaptureTime>> captures;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Captures of frames the encoder dropped are older than this pts and are forgotten here.
        captures = self->pending_.Take(pts);
    }
    if (!captures) return GST_PAD_PROBE_OK;
    // The probe's reference to the old unit is dropped; the new buffer shares its memory.
    GST_PAD_PROBE_INFO_DATA(info) = WithCaptureSei(unit, *captures);
    gst_buffer_unref(unit);
    return GST_PAD_PROBE_OK;
}

}  // namespace twincam::common
