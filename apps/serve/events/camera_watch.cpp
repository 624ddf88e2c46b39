/*
 * Publishes each camera channel's up and down changes as camera-back and camera-lost events,
 * skipping the stereo channel. It also reports at once any camera already down when the
 * constructor runs; clearing the attachments ends the notices.
 */
#include "camera_watch.h"

namespace twincam::serve {

namespace {

Event Lost(Channel &channel) {
    const SourceFigures source = channel.SourceState();
    Event event{EventKind::kCameraLost, channel.id(),
                source.downSince != common::WallClock::time_point{} ? source.downSince : common::WallClock::now()};
    event.reason = source.error;
    return event;
}

}  // namespace

CameraWatch::CameraWatch(Channels &channels, EventBus &events) {
    for (Channel *channel : channels.all()) {
        if (channel->id() == kStereoId) continue;
        attached_.push_back(channel->AttachState([channel, &events](bool up) {
            events.Publish(up ? Event{EventKind::kCameraBack, channel->id(), common::WallClock::now()} : Lost(*channel));
        }));
        if (!channel->up()) events.Publish(Lost(*channel));
    }
}

}  // namespace twincam::serve
