// Frames into GStreamer: a dvpp buffer wrapped, not copied, as a GstBuffer
// that lets go of the frame when GStreamer is done with it, and the appsrc
// that takes them.
#ifndef TWINCAM_APPS_GST_FRAMES_H
#define TWINCAM_APPS_GST_FRAMES_H

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture_sei.h"
#include "frame.h"
#include "stamp_queue.h"

namespace twincam::common {

// Once per process, before anything else of GStreamer's.
void InitGStreamer();

// The frame's bytes as a read-only GstBuffer; the buffer holds the frame.
GstBuffer *WrapFrame(FramePtr frame);

// Readies an appsrc for NV12 frames of this size and rate, at most
// maxBuffers of them queued. Past that, for a live view the oldest is
// dropped (a viewer wants the newest); a recording wants every frame (and
// the frames carry their own times), so its writer waits with PushWaiting.
enum class FrameUse { kLiveView, kRecording };
void ConfigureFrameSource(GstElement *appsrc, int width, int height, int fps, int maxBuffers, FrameUse use);

// Pushes a buffer into an appsrc readied for kRecording, waiting while
// maxBuffers are queued; gives up (and frees the buffer) once the pipeline
// posts an error, which it returns: a pipeline that failed (a full disk)
// never takes the queue, and a push that blocked would wait for ever.
std::string PushWaiting(GstElement *pipeline, GstElement *appsrc, GstBuffer *buffer, int maxBuffers);

// The access unit with the capture SEI before its first slice: a new
// buffer (the caller's) sharing the unit's memory, its flags and times.
GstBuffer *WithCaptureSei(GstBuffer *unit, const std::vector<CaptureTime> &times);

// Gives every access unit leaving element (byte-stream H.264, a unit per
// buffer) the capture SEI of the frame that went in with its time.
class CaptureSeiStamper {
public:
    explicit CaptureSeiStamper(GstElement *element);
    ~CaptureSeiStamper();
    CaptureSeiStamper(const CaptureSeiStamper &) = delete;
    CaptureSeiStamper &operator=(const CaptureSeiStamper &) = delete;

    // Before the frame is pushed: its pts as pushed, and its captures.
    void Add(GstClockTime pts, std::vector<CaptureTime> captures);

private:
    static GstPadProbeReturn Stamp(GstPad *pad, GstPadProbeInfo *info, gpointer self);

    GstPad *pad_;
    gulong probe_ = 0;
    std::mutex mutex_;
    StampQueue<std::vector<CaptureTime>> pending_;
};

// Which of these elements is not installed, with the packages that bring
// it; "" when all are.
std::string MissingElement(std::initializer_list<const char *> elements);

// Whether a pipeline of these elements around the H.264 encoder fragment
// can be made: "", or which element is missing (and its package), or what
// is wrong with the fragment.
std::string CheckH264Pipeline(std::initializer_list<const char *> elements, const std::string &encoder);

// A pipeline from its launch description, with its elements' references
// ours; nullptr with *error (the parser's own words) when it cannot be made.
GstElement *Launch(const std::string &description, std::string *error);

// The first error on a bus, "" when there is none; waits up to timeout.
std::string BusError(GstElement *pipeline, GstClockTime timeout);
// Waits up to timeout for the end of the stream: "", or the error that came
// instead, or that none came.
std::string AwaitEnd(GstElement *pipeline, GstClockTime timeout);

}  // namespace twincam::common

#endif  // TWINCAM_APPS_GST_FRAMES_H
