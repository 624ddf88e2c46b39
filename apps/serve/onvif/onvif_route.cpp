/*
 * Mounts the ONVIF device under /onvif/ on the HTTP side. The route accepts only the listed
 * service paths and subscription paths, and only by POST, then hands the body to the device with
 * the client's local and remote addresses. An immediate answer becomes a SOAP reply marked
 * no-store. An answer that comes later becomes an offered reply whose answerer passes the device's
 * answer on once it arrives.
 */
#include "onvif_route.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace twincam::serve {

namespace {

Reply SoapAnswer(const OnvifDevice::Answer &answer) {
    return Reply{answer.status, std::string(OnvifDevice::kType), answer.body, {{"Cache-Control", "no-store"}}};
}

// An answer that comes later: the connection sleeps, holding no thread, until it does.
Reply Later(std::function<void(std::function<void(OnvifDevice::Answer)>)> later) {
    // Body::kOffer marks the body as coming from answerer rather than from these empty fields.
    Reply reply{200, "", "", {}, Reply::Body::kOffer};
    reply.answerer = [later = std::move(later)](Channel *, std::string, ClientSlot, Reply::Answered answered) {
        // Wraps the device's callback so that, from whatever thread it answers, the answer reaches
        // the connection as a SOAP reply.
        later([answered = std::move(answered)](OnvifDevice::Answer answer) { answered(SoapAnswer(answer)); });
    };
    return reply;
}

// The services' paths; the device tells them apart by the operation's namespace.
constexpr std::array<std::string_view, 8> kServices = {
    "/onvif/device_service",    "/onvif/media_service",  "/onvif/media2_service", "/onvif/imaging_service",
    "/onvif/recording_service", "/onvif/replay_service", "/onvif/search_service", "/onvif/event_service"};

}  // namespace

HttpRoute OnvifRoute(const OnvifDevice &device, std::function<int()> httpPort, int rtspPort, bool tls) {
    return {"/onvif/", [&device, httpPort = std::move(httpPort), rtspPort, tls](const Request &request) {
                // rfind with position 0 tests for a prefix, so any path under it passes, for
                // example /onvif/subscription/3.
                const bool subscription = request.path.rfind("/onvif/subscription/", 0) == 0;
                // Service paths must match exactly; /onvif/device_service/ with a trailing slash
                // gets 404.
                if (std::find(kServices.begin(), kServices.end(), request.path) == kServices.end() && !subscription) {
                    return TextReply(404, "not found\n");
                }
                // The path is checked before the method, so an unknown path answers 404 even to a
                // GET.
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
