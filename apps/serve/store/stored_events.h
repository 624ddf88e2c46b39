// The events kept beside the recordings, DIR/events.jsonl, read back: a
// line of JSON per event as /events sends it, oldest first. The writer
// appends whole lines and trims by renaming a fresh file over it, so a
// reader needs no lock: it sees one file or the other, and skips a line
// still being written.
#ifndef TWINCAM_SERVE_STORED_EVENTS_H
#define TWINCAM_SERVE_STORED_EVENTS_H

#include <string>
#include <vector>

#include "event.h"

namespace twincam::serve {

struct StoredEvent {
    Event event;       // its kind, channel, time, share and reason
    std::string json;  // the line as stored
};

std::string StoredEventsPath(const std::string &dir);

// One line read back; false for a line cut short or not an event's.
bool ParseStoredEvent(const std::string &line, StoredEvent *stored);

// The events of channel (-1: every one) from `from` until `to`, oldest first, at most `most`.
std::vector<StoredEvent> ReadStoredEvents(const std::string &path, int channel, common::WallClock::time_point from,
                                          common::WallClock::time_point to, size_t most);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_STORED_EVENTS_H
