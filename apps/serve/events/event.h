// What the server notices, as every consumer of events (hooks, /events,
// ONVIF, MQTT) receives it: a kind, the channel it concerns, and the UTC
// time of the frame or moment it concerns.
#ifndef TWINCAM_SERVE_EVENT_H
#define TWINCAM_SERVE_EVENT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"

namespace twincam::serve {

enum class EventKind {
    kMotionStart,
    kMotionEnd,
    kCameraLost,
    kCameraBack,
    kSegmentComplete,
    kDiskFull,
    kPushDown,
    kPushUp,
};

struct Event {
    EventKind kind = EventKind::kMotionStart;
    int channel = -1;  // -1: none (a disk, a push's target)
    common::WallClock::time_point time{};
    double share = 0;      // motion: the picture's changed share, 0..1
    std::string reason{};  // camera-lost: why
    std::string file{};    // segment-complete: its path
    common::WallClock::time_point start{};  // segment-complete: its first frame's time
    double seconds = 0;    // segment-complete: its duration
    std::string target{};  // push-down, push-up: the URL, its password masked
    uint64_t sequence = 0;  // its place among every event, from 1; 0 for a state replayed
};

// "motion-start", "camera-lost" and so on.
const char *KindName(EventKind kind);
std::optional<EventKind> ParseKind(const std::string &name);
std::vector<EventKind> AllKinds();

// "cam0", "cam1", "stereo", or "" for none.
std::string ChannelText(int channel);

// RFC 3339 in UTC to the millisecond: 2026-12-13T21:59:04.123Z.
std::string Rfc3339(common::WallClock::time_point time);
// Reads RFC 3339 back, with any fraction and offset ("Z", "+01:00"; a space
// for a "+" a query decoded); false for anything else.
bool ParseRfc3339(const std::string &text, common::WallClock::time_point *time);

// One JSON object: {"event":"motion-start","channel":"cam0","time":"...",...}.
std::string EventJson(const Event &event);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_EVENT_H
