// Built where GStreamer's RTSP server was not found.
#include "log.h"
#include "rtsp_service.h"

namespace twincam::serve {

std::unique_ptr<RtspService> StartRtsp(Channels &, RtspService::Settings, std::string *) {
    Log("no RTSP: built without GStreamer's RTSP server (install libgstrtspserver-1.0-dev and build again)");
    return nullptr;
}

}  // namespace twincam::serve
