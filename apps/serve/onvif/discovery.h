// WS-Discovery, so that recorders find the device by themselves: on UDP
// 3702 of the multicast group 239.255.255.250, on the interfaces of
// --listen, a Hello at start and a Bye at stop, and a ProbeMatches sent back
// to whoever probes for a video transmitter or a device (or for anything),
// naming the device's service on the address the probe came in on. Other
// probes get nothing, malformed datagrams are dropped, and answers are
// rate-limited, so that the device cannot be used to amplify traffic.
#ifndef TWINCAM_SERVE_DISCOVERY_H
#define TWINCAM_SERVE_DISCOVERY_H

#include <memory>
#include <string>

#include "front_end.h"

namespace twincam::serve {

class Discovery : public FrontEnd {
public:
    struct Settings {
        std::string host;  // --listen's: every interface where it is every address
        int httpPort = 0;
        bool tls = false;
        std::string uuid;  // the endpoint reference
        int port = 3702;   // another only for tests
    };
    const char *name() const override { return "WS-Discovery"; }
};

// Answers probes until stopped; nothing (said in the log) where no
// interface of --listen takes multicast or the port cannot be had.
std::unique_ptr<Discovery> StartDiscovery(Discovery::Settings settings);

// What a probe's Types and Scopes ask for is what this device is: no
// types or a video transmitter or device, and scopes ours by prefix.
bool ProbeMatchesUs(const std::string &types, const std::string &scopes);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_DISCOVERY_H
