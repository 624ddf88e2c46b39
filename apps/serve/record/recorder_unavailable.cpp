// Built where GStreamer was not found: --record says so at start.
#include "recorder_service.h"

namespace twincam::serve {

std::unique_ptr<RecorderService> StartRecorder(Channels &, RecorderService::Settings, std::string *error) {
    *error = "--record: built without GStreamer (install libgstreamer-plugins-base1.0-dev and build again)";
    return nullptr;
}

}  // namespace twincam::serve
