#include "event.h"

#include <cstdio>

#include "channel_names.h"
#include "figure_text.h"

namespace twincam::serve {

namespace {

constexpr const char *kNames[] = {"motion-start", "motion-end", "camera-lost", "camera-back",
                                  "segment-complete", "disk-full", "push-down", "push-up"};

}  // namespace

const char *KindName(EventKind kind) { return kNames[static_cast<int>(kind)]; }

std::optional<EventKind> ParseKind(const std::string &name) {
    for (EventKind kind : AllKinds()) {
        if (name == KindName(kind)) return kind;
    }
    return std::nullopt;
}

std::vector<EventKind> AllKinds() {
    std::vector<EventKind> kinds;
    for (int k = 0; k < static_cast<int>(sizeof kNames / sizeof *kNames); ++k) kinds.push_back(static_cast<EventKind>(k));
    return kinds;
}

std::string ChannelText(int channel) { return channel < 0 ? "" : ChannelName(channel); }

std::string Rfc3339(common::WallClock::time_point time) { return common::IsoUtc(time, 3); }

std::string EventJson(const Event &event) {
    std::string json = "{\"event\":" + JsonString(KindName(event.kind));
    if (event.channel >= 0) json += ",\"channel\":" + JsonString(ChannelText(event.channel));
    json += ",\"time\":" + JsonString(Rfc3339(event.time));
    switch (event.kind) {
        case EventKind::kMotionStart:
        case EventKind::kMotionEnd: {
            char share[32];
            std::snprintf(share, sizeof share, "%.4f", event.share);
            json += std::string(",\"share\":") + share;
            break;
        }
        case EventKind::kCameraLost: json += ",\"reason\":" + JsonString(event.reason); break;
        case EventKind::kSegmentComplete: {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", event.seconds);
            json += ",\"file\":" + JsonString(event.file) + ",\"start\":" + JsonString(Rfc3339(event.start)) +
                    ",\"duration\":" + seconds;
            break;
        }
        case EventKind::kPushDown:
        case EventKind::kPushUp: json += ",\"target\":" + JsonString(event.target); break;
        default: break;
    }
    if (event.sequence > 0) json += ",\"sequence\":" + std::to_string(event.sequence);
    return json + "}";
}

}  // namespace twincam::serve
