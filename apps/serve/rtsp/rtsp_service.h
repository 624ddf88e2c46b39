// RTSP beside the HTTP side, where the build has GStreamer's RTSP server:
// what the front ends' wiring (front_ends.h) needs of it.
#ifndef TWINCAM_SERVE_RTSP_SERVICE_H
#define TWINCAM_SERVE_RTSP_SERVICE_H

#include <chrono>
#include <memory>
#include <string>

#include "channels.h"
#include "client_limits.h"
#include "front_end.h"
#include "recordings.h"
#include "sign_in.h"
#include "tls_credentials.h"

namespace twincam::serve {

class RtspService : public FrontEnd {
public:
    struct Settings {
        std::string host;
        int port = 8554;      // 0 picks a free one
        std::string encoder;  // the channels' encoder, checked at start
        const LiveLimits *limits = nullptr;  // maxClients: playing at once, more get 503; headSeconds: to start playing
        SignIn *signIn = nullptr;       // sign-in, or nullptr for everyone
        TlsCredentials *tls = nullptr;  // RTSPS when given
        const Recordings *recordings = nullptr;  // replayed at /replay/<NAME> where given
    };
    virtual int port() const = 0;
    // Whether an OPTIONS request on its port is answered within timeout.
    virtual bool Answers(std::chrono::milliseconds timeout) const = 0;
    const char *name() const override { return "RTSP"; }
};

// What this build lacks to serve RTSP, as the package to build with; "" when it has it.
std::string RtspMissing();

// Serves every camera over RTSP. Nothing when this build has no RTSP (said
// in the log); nothing, with *error, when it cannot start.
std::unique_ptr<RtspService> StartRtsp(Channels &channels, RtspService::Settings settings, std::string *error);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_SERVICE_H
