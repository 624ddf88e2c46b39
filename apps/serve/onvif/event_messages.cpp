/*
 * Builds the event service's XML for three per-camera topics: MotionAlarm, the cell motion
 * detector's Motion and SignalLoss. Each is a wsnt:NotificationMessage paired with its topic name,
 * made either from a camera's full state or from a single bus event. FilterTakes matches those
 * topic names against a subscription's topic expressions. EventProperties describes the same
 * topics and items, so a change to one message's items must be mirrored there. ParseDuration and
 * ParseTermination turn a request's xs:duration or xs:dateTime into a span from now.
 */
#include "event_messages.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "soap_reply.h"

namespace twincam::serve {

namespace {

constexpr const char *kMotionAlarm = "tns1:VideoSource/MotionAlarm";
constexpr const char *kCellMotion = "tns1:RuleEngine/CellMotionDetector/Motion";
constexpr const char *kSignalLoss = "tns1:VideoSource/SignalLoss";

// Camera 2 becomes "cam2", and CellMotion derives "cam2_source" and "cam2_analytics" from that.
std::string Cam(int camera) { return "cam" + std::to_string(camera); }

// Names and values are escaped, so any text can go into the attributes.
std::string Items(const std::vector<std::pair<std::string, std::string>> &items) {
    std::string xml;
    for (const auto &[name, value] : items) {
        xml += "<tt:SimpleItem Name=\"" + XmlEscape(name) + "\" Value=\"" + XmlEscape(value) + "\"/>";
    }
    return xml;
}

// topic goes in unescaped, so it must be XML-safe text such as the constants above.
TopicMessage Message(const char *topic, common::WallClock::time_point time, const char *operation,
                     const std::string &source, const std::string &data) {
    const std::string message =
        Element(std::string("tt:Message UtcTime=\"") + XmlTime(time) + "\" PropertyOperation=\"" + operation + "\"",
                Element("tt:Source", source) + Element("tt:Data", data));
    return {topic, Element("wsnt:NotificationMessage",
                           Element("wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tec/topicExpression/ConcreteSet\"",
                                   topic) +
                               Element("wsnt:Message", message))};
}

// The camera is the Source and the flag is State; CellMotion reports the same flag as IsMotion.
TopicMessage Motion(int camera, bool on, const char *operation, common::WallClock::time_point time) {
    return Message(kMotionAlarm, time, operation, Items({{"Source", Cam(camera)}}),
                   Items({{"State", on ? "true" : "false"}}));
}

TopicMessage CellMotion(int camera, bool on, const char *operation, common::WallClock::time_point time) {
    return Message(kCellMotion, time, operation,
                   Items({{"VideoSourceConfigurationToken", Cam(camera) + "_source"},
                          {"VideoAnalyticsConfigurationToken", Cam(camera) + "_analytics"},
                          {"Rule", "MotionDetectorRule"}}),
                   Items({{"IsMotion", on ? "true" : "false"}}));
}

// State is true while the signal is lost, the reverse of the camera being up.
TopicMessage SignalLoss(int camera, bool lost, const char *operation, common::WallClock::time_point time) {
    return Message(kSignalLoss, time, operation, Items({{"Source", Cam(camera)}}), Items({{"State", lost ? "true" : "false"}}));
}

// A topic's description in the topic set: its source and data items.
std::string Described(const std::string &source, const std::string &data) {
    return Element("tt:MessageDescription IsProperty=\"true\"", Element("tt:Source", source) + Element("tt:Data", data));
}

std::string Item(const char *name, const char *type) {
    return std::string("<tt:SimpleItemDescription Name=\"") + name + "\" Type=\"" + type + "\"/>";
}

// The topic name without its namespace prefix: "VideoSource/MotionAlarm".
std::string Bare(std::string topic) {
    // The prefix is dropped only when the colon comes before the first slash, or there is no
    // slash, so "tns1:VideoSource/MotionAlarm" loses "tns1:" but a colon in a later segment stays.
    // Spaces and newlines are then trimmed from both ends.
    const size_t colon = topic.find(':');
    if (colon != std::string::npos && topic.find('/') > colon) topic = topic.substr(colon + 1);
    while (!topic.empty() && (topic.back() == ' ' || topic.back() == '\n')) topic.pop_back();
    while (!topic.empty() && (topic.front() == ' ' || topic.front() == '\n')) topic.erase(0, 1);
    return topic;
}

}  // namespace

std::vector<TopicMessage> StateMessages(int camera, const ChannelState &state, const char *operation,
                                        common::WallClock::time_point time) {
    // Motion reads false while the camera is down, whatever its last motion flag. Each camera
    // gives three messages, in the order Motion, CellMotion, SignalLoss.
    const bool motion = state.up && state.motion;
    return {Motion(camera, motion, operation, time), CellMotion(camera, motion, operation, time),
            SignalLoss(camera, !state.up, operation, time)};
}

std::vector<TopicMessage> EventMessages(const Event &event) {
    switch (event.kind) {
        case EventKind::kMotionStart:
        case EventKind::kMotionEnd: {
            // Start and end each give two messages, MotionAlarm and cell motion, with the flag
            // true only for a start.
            const bool on = event.kind == EventKind::kMotionStart;
            return {Motion(event.channel, on, "Changed", event.time), CellMotion(event.channel, on, "Changed", event.time)};
        }
        case EventKind::kCameraLost:
        case EventKind::kCameraBack:
            return {SignalLoss(event.channel, event.kind == EventKind::kCameraLost, "Changed", event.time)};
        // Every other kind gives no message, so Publish passes nothing on for it.
        default:
            return {};
    }
}

bool FilterTakes(const std::string &filter, const std::string &topic) {
    // A filter of only spaces or newlines also counts as empty.
    if (Bare(filter).empty()) return true;
    const std::string bare = Bare(topic);
    size_t from = 0;
    // Each '|'-separated expression is tried in turn. For example, "tns1:VideoSource//." is marked
    // below, with the expression "VideoSource". "VideoSource/SignalLoss" then passes because its
    // first 12 characters are "VideoSource/". A plain expression must equal the whole bare topic,
    // so "VideoSource" alone takes neither topic.
    while (from <= filter.size()) {
        const size_t bar = filter.find('|', from);
        std::string expression = Bare(filter.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        const bool below = expression.size() >= 3 && expression.compare(expression.size() - 3, 3, "//.") == 0;
        if (below) expression.resize(expression.size() - 3);
        if (bare == expression || (below && bare.compare(0, expression.size() + 1, expression + "/") == 0)) return true;
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    return false;
}

// Lists the same three topics and item names that Message builds: MotionAlarm and SignalLoss under
// VideoSource, and Motion under RuleEngine/CellMotionDetector. FixedTopicSet is true because the
// set never changes.
std::string EventProperties() {
    const std::string source = Item("Source", "tt:ReferenceToken");
    const std::string topics =
        Element("tns1:VideoSource wstop:topic=\"false\"",
                Element("MotionAlarm wstop:topic=\"true\"", Described(source, Item("State", "xs:boolean"))) +
                    Element("SignalLoss wstop:topic=\"true\"", Described(source, Item("State", "xs:boolean")))) +
        Element("tns1:RuleEngine wstop:topic=\"false\"",
                Element("CellMotionDetector wstop:topic=\"false\"",
                        Element("Motion wstop:topic=\"true\"",
                                Described(Item("VideoSourceConfigurationToken", "tt:ReferenceToken") +
                                              Item("VideoAnalyticsConfigurationToken", "tt:ReferenceToken") +
                                              Item("Rule", "xs:string"),
                                          Item("IsMotion", "xs:boolean")))));
    return TextElement("tev:TopicNamespaceLocation", "http://www.onvif.org/onvif/ver10/topics/topicns.xml") +
           Flag("wsnt:FixedTopicSet", true) + Element("wstop:TopicSet", topics) +
           TextElement("wsnt:TopicExpressionDialect", "http://www.onvif.org/ver10/tec/topicExpression/ConcreteSet") +
           TextElement("wsnt:TopicExpressionDialect", "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete") +
           TextElement("tev:MessageContentFilterDialect", "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter") +
           TextElement("tev:MessageContentSchemaLocation", "http://www.onvif.org/onvif/ver10/schema/onvif.xsd");
}

// Takes only days before T, and hours, minutes and seconds after it; years, weeks and months are
// rejected. Numbers may be fractional: "PT1.5S" gives 1500 ms, and "P1DT2H" gives 86400 + 7200 s,
// which is 93600000 ms. Negative parts, text shorter than three characters and totals over 366
// days give nothing.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string &text) {
    if (text.size() < 3 || text[0] != 'P') return std::nullopt;
    double total = 0;
    bool time = false, any = false;
    const char *at = text.c_str() + 1;
    while (*at != '\0') {
        if (*at == 'T') {
            time = true;
            ++at;
            continue;
        }
        char *end = nullptr;
        const double n = std::strtod(at, &end);
        if (end == at || n < 0) return std::nullopt;
        const char unit = *end;
        const double seconds = unit == 'D' && !time ? 86400 : unit == 'H' && time ? 3600 : unit == 'M' && time ? 60
                               : unit == 'S' && time ? 1 : -1;
        if (seconds < 0) return std::nullopt;
        total += n * seconds;
        any = true;
        // Steps past the unit letter. A number with no unit at the end was already rejected,
        // because '\0' matches no unit.
        at = end + 1;
    }
    if (!any || total > 366.0 * 86400) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(total * 1000));
}

std::optional<std::chrono::milliseconds> ParseTermination(const std::string &text, common::WallClock::time_point now) {
    // A duration is tried first. Anything else must begin with a YYYY-MM-DDTHH:MM:SS time, read as
    // UTC, and text after the seconds is not read.
    if (auto duration = ParseDuration(text)) return duration;
    std::tm utc{};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &consumed) != 6) {
        return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const auto at = common::WallClock::from_time_t(timegm(&utc));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
    // A time already past gives zero rather than a negative span; 10:01:30 UTC asked at 10:00:00
    // gives 90000 ms.
    return std::max(left, std::chrono::milliseconds(0));
}

std::string XmlTime(common::WallClock::time_point time) { return common::IsoUtc(time, 3); }

}  // namespace twincam::serve
