#include "event_log.h"

#include <cstdio>
#include <fstream>

#include "channel_names.h"

namespace twincam::serve {
namespace {

using common::WallClock;

constexpr size_t kWaiting = 256;
constexpr auto kTrimEvery = std::chrono::minutes(1);

// A line's string field, or "".
std::string Field(const std::string &line, const char *name) {
    const std::string key = std::string("\"") + name + "\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t end = line.find('"', at + key.size());
    return end == std::string::npos ? "" : line.substr(at + key.size(), end - at - key.size());
}

WallClock::time_point LineTime(const std::string &line) {
    WallClock::time_point t{};
    ParseRfc3339(Field(line, "time"), &t);
    return t;
}

}  // namespace

EventLog::EventLog(std::string path, EventBus *events, const Recordings &recordings)
    : path_(std::move(path)), recordings_(recordings) {
    if (events == nullptr) return;
    queue_ = events->Subscribe("playback", kWaiting);
    thread_ = std::thread([this] { Run(); });
}

EventLog::~EventLog() { Stop(); }

void EventLog::Stop() {
    stopping_ = true;
    if (queue_ != nullptr) queue_->End();
    if (thread_.joinable()) thread_.join();
}

void EventLog::Run() {
    auto trimmed = common::Clock::now();
    Event event;
    while (!stopping_) {
        if (queue_->Next(std::chrono::seconds(1), &event) && event.kind != EventKind::kSegmentComplete) Append(event);
        if (common::Clock::now() - trimmed > kTrimEvery) Trim(), trimmed = common::Clock::now();
    }
}

void EventLog::Append(const Event &event) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    while (std::getline(in, line)) {
        if (LineTime(line) < oldest) {
            dropped = true;
        } else {
            kept += line + "\n";
        }
    }
    if (!dropped) return;
    const std::string fresh = path_ + ".new";
    std::ofstream(fresh, std::ios::trunc) << kept;
    std::rename(fresh.c_str(), path_.c_str());
}

std::string EventLog::Json(int channel, WallClock::time_point from, WallClock::time_point to, size_t most) const {
    const std::string name = channel >= 0 ? ChannelText(channel) : "";
    std::lock_guard<std::mutex> lock(mutex_);
    std::ifstream in(path_);
    std::string json = "[", line;
    size_t n = 0;
    while (n < most && std::getline(in, line)) {
        const WallClock::time_point t = LineTime(line);
        if (t < from || t >= to || (!name.empty() && Field(line, "channel") != name)) continue;
        json += (n++ > 0 ? "," : "") + line;
    }
    return json + "]";
}

}  // namespace twincam::serve
