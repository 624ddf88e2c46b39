// What the server speaks and does: every front end, each made from the
// options by its own factory (nothing where it is off or not built), and
// wired to the channels and to the HTTP side. They stop in InStopOrder's
// order: discovery first, so that its Bye goes before the device does;
// then WebRTC, so that no offer still waits for its answer when HTTP stops;
// then HTTP, RTSP, the pushes and the recorder, whose files close last.
#ifndef TWINCAM_SERVE_FRONT_ENDS_H
#define TWINCAM_SERVE_FRONT_ENDS_H

#include <memory>
#include <string>
#include <vector>

#include "discovery.h"
#include "http_server.h"
#include "onvif_device.h"
#include "push_service.h"
#include "recorder_service.h"
#include "rtsp_service.h"
#include "serve_options.h"
#include "service_notify.h"
#include "webrtc_service.h"

namespace twincam::serve {

// Who may come in, and how much each may hold, as every front end that listens checks it.
struct Access {
    const LiveLimits *limits;
    SignIn *signIn;       // nullptr: everyone
    TlsCredentials *tls;  // nullptr: plain HTTP and RTSP
};

struct FrontEnds {
    std::unique_ptr<Discovery> discovery;
    std::unique_ptr<WebRtcService> webrtc;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<RtspService> rtsp;
    std::unique_ptr<RecorderService> recorder;
    std::unique_ptr<PushService> push;
    std::unique_ptr<OnvifDevice> onvif;  // answers on the HTTP side; nothing to stop

    // The recorder, the pushes, WebRTC, RTSP, the ONVIF device, HTTP,
    // discovery; false with *error when one cannot start.
    bool Start(const Options &opt, Channels &channels, Served &served, const Access &access, std::string *error);
    std::vector<FrontEnd *> InStopOrder() const;
    // Every one there, in the order their addresses are printed.
    std::vector<FrontEnd *> All() const;
    // Every front end's HTTP routes, then what the absent ones' paths say.
    void AddRoutes(Served &served, bool tls);
    void Stop();
    // Stops them by the deadline; the name of one that did not stop, or "".
    std::string StopBy(common::Clock::time_point deadline);
    // The front ends the watchdog asks on their ports.
    std::vector<ServiceNotifier::Probe> Probes() const;
};

// /stats and /metrics: the figures of the cameras and of the process.
void ServeFigures(Served &served, const SignIn *signIn);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRONT_ENDS_H
