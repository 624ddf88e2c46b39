/*
 * Reads the stored events back one JSON line at a time, picking fields out by plain text search
 * rather than a JSON parser: a string field is the text from just after its key's opening quote to
 * the next quote, a number field is whatever strtod reads after its key. ParseStoredEvent checks
 * the braces, requires a kind and a time, fills the rest with defaults where absent, and keeps the
 * line itself; ReadStoredEvents filters the parsed lines by time and channel and stops at the cap.
 */
#include "stored_events.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "channel_names.h"

namespace twincam::serve {
namespace {

// A line's string field, or "".
std::string Field(const std::string &line, const char *name) {
    // The key takes in the value's opening quote, so for "event" on {"event":"motion"} the value
    // starts right after it and runs to the next quote: motion.
    const std::string key = std::string("\"") + name + "\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    // Without a closing quote, as on a line cut short, the field is "".
    const size_t end = line.find('"', at + key.size());
    return end == std::string::npos ? "" : line.substr(at + key.size(), end - at - key.size());
}

// A line's number field, or 0.
double Number(const std::string &line, const char *name) {
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = line.find(key);
    // strtod stops at the first character that is not part of a number, so "share":0.25, gives
    // 0.25, and text that is no number gives 0.
    return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

int ChannelOf(const std::string &text) {
    // Ids 0 through kStereoId are tried; any other text, "" for a missing field among it, gives
    // -1, which the channel filter in ReadStoredEvents skips unless every channel is asked for.
    for (int id = 0; id <= kStereoId; ++id) {
        if (text == ChannelName(id)) return id;
    }
    return -1;
}

}  // namespace

std::string StoredEventsPath(const std::string &dir) { return (std::filesystem::path(dir) / "events.jsonl").string(); }

bool ParseStoredEvent(const std::string &line, StoredEvent *stored) {
    // A line still being written lacks its closing brace, so it is refused here before any field
    // is read.
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
    const std::optional<EventKind> kind = ParseKind(Field(line, "event"));
    Event &event = stored->event;
    // Reset first, since ReadStoredEvents reuses one StoredEvent and a field missing from this
    // line must not keep the previous line's value.
    event = Event{};
    // Kind and time are required; channel, share and reason fall back to -1, 0 and "".
    if (!kind || !ParseRfc3339(Field(line, "time"), &event.time)) return false;
    event.kind = *kind;
    event.channel = ChannelOf(Field(line, "channel"));
    event.share = Number(line, "share");
    event.reason = Field(line, "reason");
    stored->json = line;
    return true;
}

std::vector<StoredEvent> ReadStoredEvents(const std::string &path, int channel, common::WallClock::time_point from,
                                          common::WallClock::time_point to, size_t most) {
    std::vector<StoredEvent> found;
    std::ifstream in(path);
    std::string line;
    StoredEvent stored;
    // The cap is checked before each read, so most 0 reads nothing; otherwise lines after `to` are
    // still read and skipped. A file that cannot be opened fails the first getline and gives an
    // empty list.
    while (found.size() < most && std::getline(in, line)) {
        if (!ParseStoredEvent(line, &stored) || stored.event.time < from || stored.event.time >= to) continue;
        if (channel >= 0 && stored.event.channel != channel) continue;
        // The moved-from event is overwritten by the next ParseStoredEvent, which resets event and
        // assigns json.
        found.push_back(std::move(stored));
    }
    return found;
}

}  // namespace twincam::serve
