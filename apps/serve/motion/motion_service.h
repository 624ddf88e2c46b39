// Motion on every camera's channel (not the stereo one, whose halves are
// the cameras'): each analyses its camera's raw frames on a frame tap of its
// own, at --motion-fps, and publishes motion-start and motion-end. A camera
// that goes down ends its motion (the event model sees to it) and starts
// afresh when it is back; a reload applies the new options, and turning
// motion off ends the motions on.
#ifndef TWINCAM_SERVE_MOTION_SERVICE_H
#define TWINCAM_SERVE_MOTION_SERVICE_H

#include <memory>

#include "channels.h"
#include "event_bus.h"
#include "front_end.h"

namespace twincam::serve {

struct MotionOptions;

// Watches every camera channel of channels as options say.
std::unique_ptr<FrontEnd> StartMotionWatch(Channels &channels, EventBus &events, const MotionOptions &options,
                                           int cameraFps);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MOTION_SERVICE_H
