#include "onvif_route.h"

namespace twincam::serve {

namespace {

Reply SoapAnswer(const OnvifDevice::Answer &answer) {
    return Reply{answer.status, std::string(OnvifDevice::kType), answer.body, {{"Cache-Control", "no-store"}}};
}

// An answer that comes later: the connection sleeps, holding no thread, until it does.
Reply Later(std::function<void(std::function<void(OnvifDevice::Answer)>)> later) {
    Reply reply{200, "", "", {}, Reply::Body::kOffer};
    reply.answerer = [later = std::move(later)](Channel *, std::string, ClientSlot, Reply::Answered answered) {
        later([answered = std::move(answered)](OnvifDevice::Answer answer) { answered(SoapAnswer(answer)); });
    };
    return reply;
}

}  // namespace

HttpRoute OnvifRoute(const OnvifDevice &device, std::function<int()> httpPort, int rtspPort, bool tls) {
    return {"/onvif/", [&device, httpPort = std::move(httpPort), rtspPort, tls](const Request &request) {
                const bool subscription = request.path.rfind("/onvif/subscription/", 0) == 0;
                if (request.path != "/onvif/device_service" && request.path != "/onvif/media_service" &&
                    request.path != "/onvif/media2_service" &&
                    request.path != "/onvif/imaging_service" && request.path != "/onvif/recording_service" && request.path != "/onvif/replay_service" &&
                    request.path != "/onvif/search_service" && request.path != "/onvif/event_service" && !subscription) {
                    return TextReply(404, "not found\n");
                }
                if (request.method != "POST") return NotAllowed("POST");
                // Its URIs name the address the client reached.
                OnvifDevice::Answer answer =
                    device.Handle(request.body, {std::string(request.local), httpPort(), rtspPort, tls,
                                                 std::string(request.remote), std::string(request.path)});
                if (answer.later) return Later(std::move(answer.later));
                return SoapAnswer(answer);
            }};
}

}  // namespace twincam::serve
