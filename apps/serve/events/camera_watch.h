// Tells the event model when a camera goes down (camera-lost, with why) and
// when it is back (camera-back): from the reader's thread, as the camera's
// channel learns it; a camera missing at start is lost from the start.
#ifndef TWINCAM_SERVE_CAMERA_WATCH_H
#define TWINCAM_SERVE_CAMERA_WATCH_H

#include <vector>

#include "channels.h"
#include "event_bus.h"

namespace twincam::serve {

class CameraWatch {
public:
    CameraWatch(Channels &channels, EventBus &events);
    // Detaches from the channels.
    void Stop() { attached_.clear(); }

private:
    std::vector<Attachment> attached_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CAMERA_WATCH_H
