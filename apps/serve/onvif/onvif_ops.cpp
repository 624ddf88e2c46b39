#include "onvif_ops.h"

namespace twincam::serve {

std::string OnvifCall::Value(const char *name) const {
    const auto it = request.values.find(name);
    return it != request.values.end() ? it->second : "";
}

std::string OnvifCall::Web() const {
    return std::string(reached.tls ? "https://" : "http://") + reached.host + ":" + std::to_string(reached.httpPort);
}

std::vector<std::string> OnvifScopes() {
    return {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/Profile/Streaming",
            "onvif://www.onvif.org/name/twincam", "onvif://www.onvif.org/hardware/twincam"};
}

}  // namespace twincam::serve
