/*
 * Names the event kinds and turns events into text. Kinds map to names by their position in one
 * table, and times print as UTC RFC 3339 with milliseconds. ParseRfc3339 reads that form back,
 * with any fraction and a Z or numeric offset, and EventJson builds each event's JSON object from
 * the fields its kind carries.
 */
#include "event.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "channel_names.h"
#include "figure_text.h"

namespace twincam::serve {

namespace {

// The order must match EventKind's, since a kind's name is the entry at its enum value; AllKinds
// takes its count from this table.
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

// Nanoseconds since 1970 in 64 bits end in 2262: later years would overflow.
constexpr int kLatestYear = 2200;

bool ParseRfc3339(const std::string &text, common::WallClock::time_point *time) {
    std::tm utc{};
    int used = 0;
    // The date and time must fill exactly 19 characters with a T or t between them; %n rejects
    // short fields, such as a one-digit month, whose text is then shorter.
    if (text.size() < 20 || text.size() > 40 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &used) != 6 || used != 19) {
        return false;
    }
    // A seconds value of 60 admits a leap second; timegm carries it into the next minute.
    if (utc.tm_mon < 1 || utc.tm_mon > 12 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 ||
        utc.tm_sec > 60 || utc.tm_year < 1970 || utc.tm_year > kLatestYear) {
        return false;
    }
    size_t at = 19;
    int64_t nanos = 0, scale = 100000000;
    if (text[at] == '.') {
        // Each digit adds digit times its place value as scale falls tenfold, so ".25" gives
        // 250000000 ns. Past the ninth digit scale is 0, so further digits are read but add
        // nothing.
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10) {
            nanos += (text[at] - '0') * scale;
        }
        // A dot with no digits after it is rejected.
        if (text[at - 1] == '.') return false;
    }
    int offsetMinutes = 0;
    const std::string zone = text.substr(at);
    int hours = 0, minutes = 0, zoneUsed = 0;
    if (zone == "Z" || zone == "z") {
        offsetMinutes = 0;
    } else if ((zone[0] == '+' || zone[0] == '-' || zone[0] == ' ') && zone.size() == 6 &&
               std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &hours, &minutes, &zoneUsed) == 2 && zoneUsed == 5 &&
               hours < 24 && minutes < 60) {
        // A space counts as +. Example: "+05:30" gives 330 minutes, which is subtracted below to
        // reach UTC.
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    } else {
        return false;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, unlike mktime; the offset and the fraction are applied
    // afterwards.
    const std::time_t seconds = timegm(&utc);
    *time = common::WallClock::time_point(std::chrono::duration_cast<common::WallClock::duration>(
        std::chrono::seconds(seconds) - std::chrono::minutes(offsetMinutes) + std::chrono::nanoseconds(nanos)));
    return true;
}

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
    // A sequence of 0 leaves the field out.
    if (event.sequence > 0) json += ",\"sequence\":" + std::to_string(event.sequence);
    return json + "}";
}

}  // namespace twincam::serve
