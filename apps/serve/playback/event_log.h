// The events kept beside the recordings, DIR/events.jsonl: a line of JSON
// per event as /events sends it (segments completed aside: the index has
// them), appended off the bus on a thread of its own, and trimmed to what
// is still recorded, so that retention takes them with the recordings.
#ifndef TWINCAM_SERVE_EVENT_LOG_H
#define TWINCAM_SERVE_EVENT_LOG_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event_bus.h"
#include "recordings.h"

namespace twincam::serve {

class EventLog {
public:
    // Appends what events publishes from now on (events may be nothing: it only reads).
    EventLog(std::string path, EventBus *events, const Recordings &recordings);
    ~EventLog();
    void Stop();

    // The events of channel (-1: every one) from `from` until `to`, oldest
    // first, as a JSON array of at most `most`.
    std::string Json(int channel, common::WallClock::time_point from, common::WallClock::time_point to, size_t most) const;
    // Drops the lines older than every channel's first recorded instant.
    void Trim();
    void Append(const Event &event);

private:
    void Run();

    const std::string path_;
    const Recordings &recordings_;
    std::shared_ptr<EventQueue> queue_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // the file
    std::thread thread_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_EVENT_LOG_H
