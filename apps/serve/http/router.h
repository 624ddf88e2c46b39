// What twincam-serve answers over HTTP, without a socket: the page at /, the
// figures at /stats, the metrics at /metrics, a snapshot at
// /snapshot/<CAM>.jpg, an MJPEG stream at /stream/<CAM>, and whatever the
// front ends' routes answer under their prefixes (each front end adds its
// own: FrontEnd::AddRoutes). <CAM> is cam<ID>, as RTSP and the recordings
// name a camera, or the bare <ID>. Anything else is 404; a method a path
// does not take is 405.
#ifndef TWINCAM_SERVE_ROUTER_H
#define TWINCAM_SERVE_ROUTER_H

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "client_slots.h"
#include "reply.h"

namespace twincam::serve {

// The paths a front end answers: the prefix itself, and every path under
// it ("/recordings" takes "/recordings/cam0/x.mp4"; "/whep/" all below it).
struct HttpRoute {
    std::string prefix;
    std::function<Reply(const Request &)> answer;
    bool hint = false;  // says only why nothing is there (the front end is off or not built)
};

// What the routes serve from, shared by every connection.
struct Served {
    Served(Channels &c, int maxViewers) : channels(c), viewers(maxViewers) {}
    // Whether a front end answers path (not merely says why none does).
    bool Answers(std::string_view path) const;
    Channels &channels;
    std::vector<HttpRoute> routes;  // the front ends', tried before the server's own
    std::function<std::string()> stats, metrics;  // the figures, as JSON and as Prometheus text
    ClientSlots viewers;              // MJPEG streams and WebRTC sessions being served
    std::atomic<int> connections{0};  // HTTP connections open
};

// Prometheus' text format, as /metrics is served.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The most a request's body may hold; more is 413.
constexpr size_t kMaxBody = 64 * 1024;

// The reply to a request. A kStream or kOffer reply holds one of
// served.viewers until it goes.
Reply Route(Served &served, const Request &request);
inline Reply Route(Served &served, std::string_view method, std::string_view path, std::string_view range = {}) {
    return Route(served, Request{method, path, range, {}, {}});
}

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ROUTER_H
