/*
 * Turns a Request into a Reply. A front end's route is tried first, matched by path prefix. Next
 * come the server's own paths (the page, /stats, /metrics, snapshots and streams), which take only
 * GET and HEAD. A HEAD gets the same headers but takes no viewer slot and sends no pictures.
 */
#include "router.h"

#include "mjpeg_response.h"
#include "page.h"

namespace twincam::serve {
namespace {

// The text after prefix and before suffix, when path is exactly that.
bool Between(std::string_view path, std::string_view prefix, std::string_view suffix, std::string_view *middle) {
    // The length check comes first so that the suffix's start never falls before the path's. For
    // example, "/snapshot/cam1.jpg" yields "cam1".
    if (path.size() < prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix) {
        return false;
    }
    *middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    return true;
}

Reply Stream(Served &served, Channel *channel, bool head) {
    Reply reply{200, "multipart/x-mixed-replace; boundary=" + std::string(kBoundary), "", {{"Cache-Control", "no-store"}}};
    if (head) return reply;
    // A stream needs a viewer slot, which stays in the reply for as long as the client is served;
    // with none free, the client gets 503.
    reply.slot = served.viewers.Take();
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
    // "/snapshot/a/sub.jpg" gives the id "a/sub", so it looks up camera "a" at the sub size; an id
    // of just "/sub" is looked up as it stands.
    const bool sub = snapshot && id.size() > 4 && id.substr(id.size() - 4) == "/sub";
    Channel *channel = served.channels.Find(sub ? id.substr(0, id.size() - 4) : id);
    if (channel == nullptr) *reply = TextReply(404, "no such camera\n");
    else if (!snapshot) *reply = Stream(served, channel, head);
    else *reply = Reply{200, "image/jpeg", "", {{"Cache-Control", "no-store"}}, head ? Reply::Body::kFixed : Reply::Body::kSnapshot, channel};
    reply->sub = sub;
    return true;
}

// When no figures function is set, the path answers 404.
Reply Figures(const std::function<std::string()> &figures, std::string_view type) {
    return figures ? Reply{200, std::string(type), figures(), {}} : TextReply(404, "not found\n");
}

// The front end's route that takes path, or nothing.
const HttpRoute *RouteOf(const Served &served, std::string_view path) {
    for (const HttpRoute &route : served.routes) {
        const std::string_view prefix = route.prefix;
        // A prefix matches only at a segment boundary: "/x" takes "/x" and "/x/y" but not "/xy",
        // while a prefix ending in '/' takes anything after it. The first match in order wins.
        if (path.substr(0, prefix.size()) != prefix) continue;
        if (path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/') return &route;
    }
    return nullptr;
}

}  // namespace

bool Served::Answers(std::string_view path) const {
    const HttpRoute *route = RouteOf(*this, path);
    // A route that has a hint is not counted as answering its path.
    return route != nullptr && !route->hint;
}

Reply Route(Served &served, const Request &request) {
    const std::string_view method = request.method, path = request.path;
    // Front-end routes are returned before any method check, so each route judges its own methods.
    if (const HttpRoute *route = RouteOf(served, path)) return route->answer(request);
    const bool own = path == "/" || path == "/stats" || path == "/metrics" || path.substr(0, 10) == "/snapshot/" ||
                     path.substr(0, 8) == "/stream/";
    // An unknown path gets 404 before the method is checked, so it never gets 405.
    if (!own) return TextReply(404, "not found\n");
    const bool head = method == "HEAD";
    if (method != "GET" && !head) return NotAllowed("GET, HEAD");
    if (path == "/") return Reply{200, "text/html; charset=utf-8", std::string(kPage), {}};
    if (path == "/stats") return Figures(served.stats, "application/json");
    if (path == "/metrics") return Figures(served.metrics, kMetricsType);
    if (Reply reply; PictureRoute(served, path, head, &reply)) return reply;
    // This is reached by picture paths that do not fit their form, such as "/snapshot/a" without
    // ".jpg".
    return TextReply(404, "not found\n");
}

}  // namespace twincam::serve
