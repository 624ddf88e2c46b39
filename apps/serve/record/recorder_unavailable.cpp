// Built where GStreamer was not found: --record is refused.
#include "recorder_service.h"

namespace twincam::serve {

std::string RecorderMissing() { return "GStreamer (libgstreamer-plugins-base1.0-dev)"; }

std::unique_ptr<RecorderService> StartRecorder(Channels &, RecorderService::Settings, std::string *error) {
    *error = "--record: built without " + RecorderMissing() + "; install it and build again";
    return nullptr;
}

}  // namespace twincam::serve
