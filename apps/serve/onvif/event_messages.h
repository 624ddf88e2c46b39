// What the event service says, as XML: each camera's properties as
// NotificationMessages (motion as a video source's MotionAlarm and as a
// cell motion detector's rule, a lost signal as the video source's
// SignalLoss), the topic set GetEventProperties describes, and the
// durations and times its operations take.
#ifndef TWINCAM_SERVE_EVENT_MESSAGES_H
#define TWINCAM_SERVE_EVENT_MESSAGES_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "event_bus.h"

namespace twincam::serve {

// One message of a topic, with the topic's name to filter it by.
struct TopicMessage {
    std::string topic;  // "tns1:VideoSource/MotionAlarm"
    std::string xml;    // its wsnt:NotificationMessage
};

// A camera's properties in one state, as Initialized ("Initialized") or Changed.
std::vector<TopicMessage> StateMessages(int camera, const ChannelState &state, const char *operation,
                                        common::WallClock::time_point time);
// What an event changes of a camera's properties (nothing for other kinds).
std::vector<TopicMessage> EventMessages(const Event &event);

// Whether a topic filter (topic expressions apart by '|', "//." taking
// everything below) takes topic; an empty filter takes everything.
bool FilterTakes(const std::string &filter, const std::string &topic);

// GetEventPropertiesResponse's content.
std::string EventProperties();

// An xs:duration as the operations take it (PT60S, PT1M30S, P1DT2H), or
// an xs:dateTime in UTC as a time from now; nothing for anything else.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string &text);
std::optional<std::chrono::milliseconds> ParseTermination(const std::string &text, common::WallClock::time_point now);

// xs:dateTime in UTC.
std::string XmlTime(common::WallClock::time_point time);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_EVENT_MESSAGES_H
