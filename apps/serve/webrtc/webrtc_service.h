// WebRTC beside the HTTP side (WHEP), where the build has GStreamer's
// webrtcbin: what the front ends' wiring (front_ends.h) needs of it, which
// it hands on to the HTTP side's WHEP routes.
#ifndef TWINCAM_SERVE_WEBRTC_SERVICE_H
#define TWINCAM_SERVE_WEBRTC_SERVICE_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels.h"
#include "client_slots.h"
#include "front_end.h"

namespace twincam::serve {

// What an offer comes to: 201 with the answer's SDP and the session's
// path, or a failing status and why.
struct OfferAnswer {
    int status = 201;
    std::string sdp, location, why;
};

class WebRtcService : public FrontEnd {
public:
    struct Settings {
        std::string host;  // candidates on this address; a wildcard: on every interface
        std::string stun;  // HOST:PORT of a STUN server, or "" for host candidates alone
        int minPort = 0, maxPort = 0;  // the UDP ports sessions use; 0: any
    };
    const char *name() const override { return "WebRTC"; }
    // WHEP's routes (whep_route.h), answered by Offer and End.
    void AddRoutes(Served &served) override;
    // Called once, on any thread (or before Offer returns).
    using Answered = std::function<void(OfferAnswer)>;
    // A session of channel's camera for the SDP offer. slot is the
    // client's share of --max-clients, held until the session ends.
    virtual void Offer(Channel *channel, std::string sdp, ClientSlot slot, Answered answered) = 0;
    // Ends a session by its path's last part: true when there was one.
    virtual bool End(int channel, std::string_view session) = 0;
};

// What this build lacks to serve WebRTC, as the packages to build with; "" when it has it.
std::string WebRtcMissing();

// WebRTC for every camera. Nothing when this build has no WebRTC or its
// elements are missing (said in the log: the page then plays MJPEG).
std::unique_ptr<WebRtcService> StartWebRtc(Channels &channels, WebRtcService::Settings settings);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_SERVICE_H
