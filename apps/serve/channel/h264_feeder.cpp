#include "h264_feeder.h"

#include <gst/app/gstappsrc.h>

namespace twincam::serve {

void H264Feeder::Bind(GstElement *appsrc) {
    Unbind();
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    capsSet_ = false;
    gate_.Close();
}

void H264Feeder::Unbind() {
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
}

GstClockTime H264Feeder::CaptureRunningTime(GstElement *element, Clock::time_point readAt) {
    GstClock *clock = gst_element_get_clock(element);
    if (clock == nullptr) return GST_CLOCK_TIME_NONE;
    // The pipeline clock's now and ours, read together: a thread preempted
    // between the two reads would put the capture that much early, so the
    // pair read closest together of a few tries counts.
    GstClockTime now = 0;
    Clock::time_point ours{};
    Clock::duration closest = Clock::duration::max();
    for (int i = 0; i < 4 && closest > std::chrono::microseconds(50); ++i) {
        const Clock::time_point before = Clock::now();
        const GstClockTime read = gst_clock_get_time(clock);
        const Clock::time_point after = Clock::now();
        if (after - before < closest) closest = after - before, now = read, ours = before + (after - before) / 2;
    }
    const GstClockTime base = gst_element_get_base_time(element);
    gst_object_unref(clock);
    // Its age then, taken from the running time then.
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(ours - readAt).count();
    if (now < base || age < 0 || static_cast<GstClockTime>(age) > now - base) return GST_CLOCK_TIME_NONE;
    return now - base - static_cast<GstClockTime>(age);
}

bool H264Feeder::Feed(const EncodedFrame &frame, GstClockTime pts) {
    if (appsrc_ == nullptr) return false;
    const guint64 level = maxQueued_ > 0 ? gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) : 0;
    const bool full = maxQueued_ > 0 && level >= maxQueued_;
    if (!gate_.Pass(full, full && level >= 2ULL * maxQueued_, [&frame] { return frame.key; })) return false;
    if (!capsSet_) g_object_set(appsrc_, "caps", frame.caps, nullptr);
    capsSet_ = true;
    GstBuffer *buffer = gst_buffer_copy(frame.buffer);  // the same memory, times of its own
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    return true;
}

}  // namespace twincam::serve
