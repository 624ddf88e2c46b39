// Built where GStreamer's WebRTC was not found.
#include "log.h"
#include "webrtc_service.h"

namespace twincam::serve {

// Named in the warning below as what the build lacks.
std::string WebRtcMissing() { return "GStreamer's WebRTC and libnice (libgstreamer-plugins-bad1.0-dev, libnice-dev)"; }

// Ignores its arguments, logs the warning on each call and returns null.
std::unique_ptr<WebRtcService> StartWebRtc(Channels &, WebRtcService::Settings) {
    Log(Level::kWarning, "no WebRTC, the page plays MJPEG: built without %s; install them and build again", WebRtcMissing().c_str());
    return nullptr;
}

}  // namespace twincam::serve
