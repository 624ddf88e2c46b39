// Built where GStreamer's WebRTC was not found.
#include "log.h"
#include "webrtc_service.h"

namespace twincam::serve {

std::unique_ptr<WebRtcService> StartWebRtc(Channels &, WebRtcService::Settings) {
    Log("no WebRTC, the page plays MJPEG: built without GStreamer's WebRTC "
        "(install libgstreamer-plugins-bad1.0-dev and libnice-dev and build again)");
    return nullptr;
}

}  // namespace twincam::serve
