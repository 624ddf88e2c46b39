// Built without FFmpeg's libraries: RTSP pushes go by GStreamer's sender.
#include "rtsp_sender.h"

namespace twincam::serve {

bool RtspSender::Built() { return false; }
RtspSender::RtspSender(std::string url, GstElement *appsink) : url_(std::move(url)), appsink_(appsink) {}
RtspSender::~RtspSender() = default;
void RtspSender::Abort() {}

}  // namespace twincam::serve
