// What the server speaks and does: every front end, the one place that
// names them. Each brings its options (FrontEndOptions, listed in
// front_ends.cpp, a line each), which start it where they leave it on;
// HTTP, RTSP, the ONVIF device and discovery are started here, since each
// names another's port. They stop in InStopOrder's order: discovery first,
// so that its Bye goes before the device does; then the started ones
// (WebRTC first, so that no offer still waits for its answer when HTTP
// stops); then HTTP and RTSP.
#ifndef TWINCAM_SERVE_FRONT_ENDS_H
#define TWINCAM_SERVE_FRONT_ENDS_H

#include <memory>
#include <string>
#include <vector>

#include "discovery.h"
#include "event_bus.h"
#include "http_server.h"
#include "event_service.h"
#include "onvif_device.h"
#include "recordings.h"
#include "rtsp_service.h"
#include "serve_options.h"
#include "service_notify.h"

namespace twincam::serve {

// Who may come in, and how much each may hold, as every front end that listens checks it.
struct Access {
    const LiveLimits *limits;
    SignIn *signIn;       // nullptr: everyone
    TlsCredentials *tls;  // nullptr: plain HTTP and RTSP
};

// Every front end's options, with their defaults, in the order their figures show.
std::vector<std::shared_ptr<FrontEndOptions>> FrontEndOptionsList();

struct FrontEnds {
    std::unique_ptr<Recordings> recordings;  // where --record is given: the recorder writes it, playback reads it
    std::unique_ptr<Discovery> discovery;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<RtspService> rtsp;
    std::unique_ptr<OnvifEvents> onvifEvents;  // the ONVIF device's event service
    std::unique_ptr<OnvifDevice> onvif;  // answers on the HTTP side; nothing to stop
    std::vector<std::unique_ptr<FrontEnd>> started;  // by opt.frontEnds, one each (nothing where off)

    // Every front end of opt; false with *error when one cannot start.
    bool Start(const Options &opt, Channels &channels, EventBus &events, Served &served, const Access &access,
               std::string *error);
    std::vector<FrontEnd *> InStopOrder() const;
    // Every one there, in the order their addresses are printed.
    std::vector<FrontEnd *> All() const;
    // Every front end's HTTP routes, then what the absent ones' paths say.
    void AddRoutes(Served &served, bool tls);
    void Stop();
    // Stops them by the deadline; the name of one that did not stop, or "".
    std::string StopBy(common::Clock::time_point deadline);
    // What a reload applies to the started ones: each its own options of next.
    void Reload(const Options &next);
    // The front ends the watchdog asks on their ports.
    std::vector<ServiceNotifier::Probe> Probes() const;
};

// /stats and /metrics: the figures of the channels, every front end's rows
// (parts: their options; all of them by default), and of the process.
void ServeFigures(Served &served, const SignIn *signIn,
                  const std::vector<std::shared_ptr<FrontEndOptions>> &parts = FrontEndOptionsList(),
                  const EventBus *events = nullptr);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRONT_ENDS_H
