// Built where GStreamer was not found: --push is refused.
#include "push_service.h"

namespace twincam::serve {

std::string PushMissing() { return "GStreamer (libgstreamer-plugins-base1.0-dev)"; }

std::unique_ptr<PushService> StartPushes(Channels &, PushService::Settings, std::string *error) {
    *error = "--push: built without " + PushMissing() + "; install it and build again";
    return nullptr;
}

}  // namespace twincam::serve
