#include "onvif_route.h"

namespace twincam::serve {

HttpRoute OnvifRoute(const OnvifDevice &device, std::function<int()> httpPort, int rtspPort, bool tls) {
    return {"/onvif/", [&device, httpPort = std::move(httpPort), rtspPort, tls](const Request &request) {
                if (request.path != "/onvif/device_service" && request.path != "/onvif/media_service") {
                    return TextReply(404, "not found\n");
                }
                if (request.method != "POST") return NotAllowed("POST");
                // Its URIs name the address the client reached.
                const OnvifDevice::Answer answer = device.Handle(
                    request.body, {std::string(request.local), httpPort(), rtspPort, tls, std::string(request.remote)});
                return Reply{answer.status, std::string(OnvifDevice::kType), answer.body, {{"Cache-Control", "no-store"}}};
            }};
}

}  // namespace twincam::serve
