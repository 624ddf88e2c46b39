// Pushes to central servers, where the build has GStreamer: each target
// takes its camera's existing H.264 encoder (main or sub; no second encode)
// through a bounded queue into a sender of its scheme (RTSP RECORD, RTMP,
// SRT), and is retried with backoff for as long as the server runs.
#ifndef TWINCAM_SERVE_PUSH_SERVICE_H
#define TWINCAM_SERVE_PUSH_SERVICE_H

#include <memory>
#include <string>
#include <vector>

#include "channels.h"
#include "front_end.h"
#include "push_target.h"

namespace twincam::serve {

class EventBus;

class PushService : public FrontEnd {
public:
    struct Settings {
        std::vector<PushTarget> targets;
        double reopenMaxSeconds = 5;  // the longest wait between tries
        int fps = 30, subFps = 15;    // the streams' rates, which size each push's queue
        EventBus *events = nullptr;   // told when a push goes down and when it sends again
    };
    const char *name() const override { return "push"; }
};

// What this build lacks to push, as the package to build with; "" when it has it.
std::string PushMissing();

// Starts every push (each connects on its own); nothing, with *error, when
// this build cannot push or a scheme's element is missing.
std::unique_ptr<PushService> StartPushes(Channels &channels, PushService::Settings settings, std::string *error);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PUSH_SERVICE_H
