#include "router.h"

#include "mjpeg_response.h"
#include "page.h"
#include "recording_reply.h"

namespace twincam::serve {
namespace {

// The text after prefix and before suffix, when path is exactly that.
bool Between(std::string_view path, std::string_view prefix, std::string_view suffix, std::string_view *middle) {
    if (path.size() < prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix) {
        return false;
    }
    *middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return true;
}

Reply NotAllowed(const char *allow) {
    Reply reply = TextReply(405, std::string("only ") + allow + "\n");
    reply.headers.emplace_back("Allow", allow);
    return reply;
}

Reply TooMany() {
    Reply reply = TextReply(503, "too many clients\n");
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
}

Reply Stream(Served &served, Channel *channel, bool head) {
    Reply reply{200, "multipart/x-mixed-replace; boundary=" + std::string(kBoundary), "", {{"Cache-Control", "no-store"}}};
    if (head) return reply;
    reply.slot = served.clients.Take();
    if (!reply.slot) return TooMany();
    reply.kind = Reply::Body::kStream;
    reply.channel = channel;
    return reply;
}

// A camera's pictures: /snapshot/<ID>.jpg (/snapshot/<ID>/sub.jpg at its
// sub stream's size) and /stream/<ID>. A camera that is down is served all
// the same: its clients see "no signal" until it is back.
bool PictureRoute(Served &served, std::string_view path, bool head, Reply *reply) {
    std::string_view id;
    const bool snapshot = Between(path, "/snapshot/", ".jpg", &id);
    if (!snapshot && !Between(path, "/stream/", "", &id)) return false;
    const bool sub = snapshot && id.size() > 4 && id.substr(id.size() - 4) == "/sub";
    Channel *channel = served.channels.Find(sub ? id.substr(0, id.size() - 4) : id);
    if (channel == nullptr) *reply = TextReply(404, "no such camera\n");
    else if (!snapshot) *reply = Stream(served, channel, head);
    else *reply = Reply{200, "image/jpeg", "", {{"Cache-Control", "no-store"}}, head ? Reply::Body::kFixed : Reply::Body::kSnapshot, channel};
    reply->sub = sub;
    return true;
}

// WHEP: POST /whep/<ID> offers, DELETE /whep/<ID>/<session> ends. Answers
// carry every candidate, so candidates trickled with PATCH are not taken.
Reply WhepRoute(Served &served, const Request &request) {
    const std::string_view rest = request.path.substr(6);
    const size_t slash = rest.find('/');
    Channel *channel = served.channels.Find(rest.substr(0, slash));
    if (channel == nullptr) return TextReply(404, "no such camera\n");
    if (!served.whep.offer) return TextReply(404, "no WebRTC here: the server runs with --webrtc off or without it\n");
    if (slash != std::string_view::npos) {
        if (request.method != "DELETE") return NotAllowed("DELETE");
        return served.whep.end(channel->id(), rest.substr(slash + 1)) ? TextReply(200, "session ended\n")
                                                                      : TextReply(404, "no such session\n");
    }
    if (request.method != "POST") return NotAllowed("POST");
    const std::string_view type = request.type.substr(0, request.type.find(';'));
    if (type != "application/sdp") return TextReply(400, "the offer must be SDP, sent as Content-Type: application/sdp\n");
    Reply reply{200, "", std::string(request.body), {}, Reply::Body::kOffer, channel};
    reply.slot = served.clients.Take();
    return reply.slot ? std::move(reply) : TooMany();
}

// ONVIF's services, each at the path clients try first; the device tells them apart by the request.
Reply OnvifRoute(Served &served, const Request &request) {
    if (request.path != "/onvif/device_service" && request.path != "/onvif/media_service") {
        return TextReply(404, "not found\n");
    }
    if (!served.onvif) return TextReply(404, "no ONVIF here: the server runs with --onvif off or without it\n");
    if (request.method != "POST") return NotAllowed("POST");
    return served.onvif(request);
}

Reply Figures(const std::function<std::string()> &figures, std::string_view type) {
    return figures ? Reply{200, std::string(type), figures(), {}} : TextReply(404, "not found\n");
}

}  // namespace

Reply Route(Served &served, const Request &request) {
    const std::string_view method = request.method, path = request.path;
    if (path.substr(0, 6) == "/whep/") return WhepRoute(served, request);
    if (path.substr(0, 7) == "/onvif/") return OnvifRoute(served, request);
    const bool head = method == "HEAD";
    if (method != "GET" && !head) return NotAllowed("GET, HEAD");
    if (path == "/") return Reply{200, "text/html; charset=utf-8", std::string(kPage), {}};
    if (path == "/stats") return Figures(served.stats, "application/json");
    if (path == "/metrics") return Figures(served.metrics, kMetricsType);
    if (Reply reply; PictureRoute(served, path, head, &reply)) return reply;
    if (path == "/recordings" || path.substr(0, 12) == "/recordings/") {
        if (served.recordings == nullptr) return TextReply(404, "not recording: start the server with --record DIR\n");
        return path == "/recordings" ? Reply{200, "application/json", served.recordings->Json(), {}}
                                     : RecordingReply(*served.recordings, path.substr(12), request.range);
    }
    return TextReply(404, "not found\n");
}

}  // namespace twincam::serve
