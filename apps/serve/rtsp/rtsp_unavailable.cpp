// Built where GStreamer's RTSP server was not found.
#include "log.h"
#include "rtsp_service.h"

namespace twincam::serve {

std::string RtspMissing() { return "GStreamer's RTSP server (libgstrtspserver-1.0-dev)"; }

std::unique_ptr<RtspService> StartRtsp(Channels &, RtspService::Settings, std::string *) {
    Log(Level::kWarning, "no RTSP: built without %s; install it and build again", RtspMissing().c_str());
    return nullptr;
}

}  // namespace twincam::serve
