// What twincam-serve answers over HTTP, without a socket: the page at /, the
// figures at /stats, the metrics at /metrics, a snapshot at
// /snapshot/<CAM>.jpg, an MJPEG stream at /stream/<CAM>, the recordings at
// /recordings (a list) and /recordings/cam<ID>/<file> (one, with byte
// ranges), and WebRTC sessions (WHEP): POST /whep/<CAM> with an offer,
// DELETE /whep/<CAM>/<session>, and the ONVIF device's SOAP at
// /onvif/device_service and /onvif/media_service. <CAM> is cam<ID>, as RTSP and the
// recordings name a camera, or the bare <ID>. Anything else is 404; a
// method a path does not take is 405.
#ifndef TWINCAM_SERVE_ROUTER_H
#define TWINCAM_SERVE_ROUTER_H

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "channels.h"
#include "client_slots.h"
#include "reply.h"

namespace twincam::serve {

class Recordings;

// What the HTTP side needs of WebRTC to take WHEP; empty without WebRTC.
struct Whep {
    using Answered = std::function<void(Reply)>;
    // Answers an offer once, on any thread (or before it returns).
    std::function<void(Channel *channel, std::string sdp, ClientSlot slot, Answered answered)> offer;
    // Ends a session of a camera by its path's last part: true when there was one.
    std::function<bool(int camera, std::string_view session)> end;
};

// What the routes serve from, shared by every connection.
struct Served {
    Served(Channels &c, int maxClients) : channels(c), clients(maxClients) {}
    Channels &channels;
    const Recordings *recordings = nullptr;  // none without --record
    Whep whep;
    // SOAP to the ONVIF device at /onvif/device_service and /onvif/media_service; empty without it.
    std::function<Reply(const Request &)> onvif;
    std::function<std::string()> stats, metrics;  // the figures, as JSON and as Prometheus text
    ClientSlots clients;              // MJPEG streams and WebRTC sessions being served
    std::atomic<int> connections{0};  // HTTP connections open
};

// Prometheus' text format, as /metrics is served.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The most a request's body may hold; more is 413.
constexpr size_t kMaxBody = 64 * 1024;

// The reply to a request. A kStream or kOffer reply holds one of
// served.clients until it goes.
Reply Route(Served &served, const Request &request);
inline Reply Route(Served &served, std::string_view method, std::string_view path, std::string_view range = {}) {
    return Route(served, Request{method, path, range, {}, {}});
}

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ROUTER_H
