/*
 * Helpers that operation handlers use to read a parsed SOAP request's values and to build the web
 * and RTSP addresses as the client reached them, plus the fixed scopes the device states.
 */
#include "onvif_ops.h"

namespace twincam::serve {

std::string OnvifCall::Value(const char *name) const {
    return FirstValue(request.values, name);
}

std::vector<std::string> OnvifCall::Values(const char *name) const {
    std::vector<std::string> all;
    // equal_range yields every value stored under name; none gives an empty vector.
    for (auto [it, end] = request.values.equal_range(name); it != end; ++it) all.push_back(it->second);
    return all;
}

std::string OnvifCall::Web() const {
    return std::string(reached.tls ? "https://" : "http://") + reached.host + ":" + std::to_string(reached.httpPort);
}

std::string OnvifCall::Rtsp() const {
    return std::string(reached.tls ? "rtsps://" : "rtsp://") + reached.host + ":" + std::to_string(reached.rtspPort);
}

std::vector<std::string> OnvifScopes() {
    return {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/Profile/Streaming",
            "onvif://www.onvif.org/name/twincam", "onvif://www.onvif.org/hardware/twincam"};
}

}  // namespace twincam::serve
