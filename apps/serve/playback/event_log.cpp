/*
 * Keeps events in a JSON-lines file. A worker thread takes events from a bus subscription and
 * appends each one except completed segments. About once a minute it trims the lines older than
 * the earliest recorded instant of any channel. Json reads the file back for a query, and one
 * mutex orders appends against the trim's rewrite.
 */
#include "event_log.h"

#include <cstdio>
#include <fstream>

#include "stored_events.h"

namespace twincam::serve {
namespace {

using common::WallClock;

constexpr size_t kWaiting = 256;
constexpr auto kTrimEvery = std::chrono::minutes(1);

}  // namespace

EventLog::EventLog(std::string path, EventBus *events, const Recordings &recordings)
    : path_(std::move(path)), recordings_(recordings) {
    // Without a bus no thread starts; Append and Trim can still be called directly.
    if (events == nullptr) return;
    queue_ = events->Subscribe("playback", kWaiting);
    thread_ = std::thread([this] { Run(); });
}

EventLog::~EventLog() { Stop(); }

void EventLog::Stop() {
    // The flag is set before the queue ends so that the loop exits once Next returns; join then
    // waits for any append or trim in progress.
    stopping_ = true;
    if (queue_ != nullptr) queue_->End();
    if (thread_.joinable()) thread_.join();
}

void EventLog::Run() {
    auto trimmed = common::Clock::now();
    Event event;
    while (!stopping_) {
        // Next is given a one-second wait, so the stop flag and the trim timer are checked even
        // when no event arrives.
        if (queue_->Next(std::chrono::seconds(1), &event) && event.kind != EventKind::kSegmentComplete) Append(event);
        if (common::Clock::now() - trimmed > kTrimEvery) Trim(), trimmed = common::Clock::now();
    }
}

void EventLog::Append(const Event &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file is opened in append mode for each event and closed at once, so a trim's rename in
    // between is picked up by the next append.
    if (FILE *f = std::fopen(path_.c_str(), "a")) {
        std::fprintf(f, "%s\n", EventJson(event).c_str());
        std::fclose(f);
    }
}

void EventLog::Trim() {
    WallClock::time_point oldest = WallClock::time_point::max(), first, last;
    for (int channel : recordings_.cameras()) {
        if (recordings_.Range(channel, &first, &last)) oldest = std::min(oldest, first);
    }
    if (oldest == WallClock::time_point::max()) return;  // nothing recorded: nothing to keep them with
    std::lock_guard<std::mutex> lock(mutex_);
    std::ifstream in(path_);
    std::string kept, line;
    bool dropped = false;
    StoredEvent stored;
    while (std::getline(in, line)) {
        // A line that fails to parse is dropped along with those older than the oldest recording.
        if (!ParseStoredEvent(line, &stored) || stored.event.time < oldest) {
            dropped = true;
        } else {
            kept += line + "\n";
        }
    }
    // When every line is kept, the file is not rewritten.
    if (!dropped) return;
    const std::string fresh = path_ + ".new";
    // The kept lines go to a sibling file that is then renamed over the log, all under the mutex
    // so no append lands in between.
    std::ofstream(fresh, std::ios::trunc) << kept;
    std::rename(fresh.c_str(), path_.c_str());
}

std::string EventLog::Json(int channel, WallClock::time_point from, WallClock::time_point to, size_t most) const {
    std::string json = "[";
    for (const StoredEvent &stored : ReadStoredEvents(path_, channel, from, to, most)) {
        // Adds a comma before every element but the first: json grows past "[" once anything is
        // added.
        json += (json.size() > 1 ? "," : "") + stored.json;
    }
    return json + "]";
}

}  // namespace twincam::serve
