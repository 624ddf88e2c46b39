/*
 * Serves recorded video by time over HTTP: Answer accepts GET or HEAD and hands each /playback
 * path to List, Range, Events or Get. Query arguments are read into an Asked, which keeps the
 * first error and its status so that each handler refuses in one place. Get reserves a place in
 * the process-wide active count and returns an offered reply; when the connection takes it up, the
 * cut is posted to a single Worker thread. Cut builds one track per channel, lays out an MP4 and
 * applies the byte range. It hands the body a slot whose release gives the place back. Count
 * tallies every reply it wraps as served or refused.
 */
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "byte_range.h"
#include "channel_names.h"
#include "cut_body.h"
#include "event_log.h"
#include "figure_text.h"
#include "playback_service.h"
#include "router.h"
#include "stored_events.h"

namespace twincam::serve {
namespace {

using common::WallClock;

constexpr size_t kMostSpans = 10000;   // a list longer than this is cut there: ask for a shorter range
// Passed to the event log as its limit on the events one /playback/events reply carries.
constexpr size_t kMostEvents = 10000;

// A JSON reply with no extra headers.
Reply Json(int status, std::string body) { return Reply{status, "application/json", std::move(body), {}}; }
// The body is {"error":"..."} with the reason escaped through JsonString.
Reply Refused(int status, const std::string &why) { return Json(status, "{\"error\":" + JsonString(why) + "}"); }

// What a request asks for, read and checked: every refusal says what to send instead.
struct Asked {
    // Channel ids in the order they were named, none twice.
    std::vector<int> channels;
    // Meaningful only when the matching hasStart or hasEnd is true.
    WallClock::time_point start{}, end{};
    bool hasStart = false, hasEnd = false;
    // The requested duration; parsed only for /playback/get.
    double seconds = 0;
    bool fragmented = false;
    // Empty while the request is good; otherwise the first failure found.
    std::string error;
    // 400 by default; an unknown channel name sets 404.
    int status = 400;
};

// Splits the camera argument on commas and matches each piece against every recorded channel's
// ChannelName or ChannelLabel. For "cam0,cam1", the first find gives 4 and the name "cam0", with
// from then 5. The next find gives npos, which is clamped to 9, so the name is "cam1" and from
// becomes 10, which ends the loop. A trailing comma yields an empty name that is looked up like
// any other.
bool ReadChannels(const Request &request, const std::vector<int> &recorded, bool several, Asked *asked) {
    const std::string *text = request.Arg("camera");
    // The comma expression stores the message and returns false, so each refusal is one line.
    if (text == nullptr || text->empty()) return asked->error = "camera: name one, such as camera=cam0", false;
    size_t from = 0;
    while (from <= text->size()) {
        // When there is no further comma, npos is clamped to the size, so the last name runs to
        // the end.
        const size_t comma = std::min(text->find(',', from), text->size());
        const std::string name = text->substr(from, comma - from);
        const auto found = std::find_if(recorded.begin(), recorded.end(),
                                        [&name](int id) { return ChannelName(id) == name || ChannelLabel(id) == name; });
        if (found == recorded.end()) {
            asked->status = 404;
            // The echoed name is capped at 40 characters.
            return asked->error = "camera: no recorded channel is called '" + name.substr(0, 40) + "'", false;
        }
        if (std::find(asked->channels.begin(), asked->channels.end(), *found) != asked->channels.end()) {
            return asked->error = "camera: " + name + " is named twice", false;
        }
        asked->channels.push_back(*found);
        from = comma + 1;
    }
    // Checked only after every name has resolved, so an unknown name reports 404 before this count
    // error.
    if (!several && asked->channels.size() > 1) return asked->error = "camera: one channel here", false;
    return true;
}

// An absent argument is not an error: *given stays false and the time is left untouched. Only a
// present but unparsable value fails.
bool ReadTime(const Request &request, const char *name, WallClock::time_point *time, bool *given, std::string *error) {
    const std::string *text = request.Arg(name);
    *given = text != nullptr;
    if (text == nullptr || ParseRfc3339(*text, time)) return true;
    *error = std::string(name) + ": not an RFC 3339 time such as 2026-12-14T12:00:05Z";
    return false;
}

// For list and range (get false), only camera, start and end are checked, and only one channel is
// allowed. For get, several channels are allowed, and start, a duration and the format are
// required as well.
Asked Read(const Request &request, const std::vector<int> &recorded, bool get, double maxSeconds) {
    Asked asked;
    // Short-circuit order stops at the first failing reader, so only one error is ever kept.
    if (!ReadChannels(request, recorded, get, &asked) || !ReadTime(request, "start", &asked.start, &asked.hasStart, &asked.error) ||
        !ReadTime(request, "end", &asked.end, &asked.hasEnd, &asked.error) || !get) {
        return asked;
    }
    const std::string *duration = request.Arg("duration"), *format = request.Arg("format");
    char *end = nullptr;
    // strtod's end pointer rejects trailing text: "20" parses whole, while "20s" leaves end at 's'
    // and is refused below. isfinite rejects "inf" and "nan".
    asked.seconds = duration != nullptr ? std::strtod(duration->c_str(), &end) : 0;
    // Only the first failing branch sets the error. For example, with maxSeconds 3600,
    // duration=7200 is refused as "at most 3600 seconds".
    if (!asked.hasStart) {
        asked.error = "start: say from when, such as start=2026-12-14T12:00:05Z";
    } else if (duration == nullptr || end == duration->c_str() || *end != '\0' || !std::isfinite(asked.seconds) ||
               asked.seconds <= 0) {
        asked.error = "duration: say how many seconds, such as duration=20";
    } else if (asked.seconds > maxSeconds) {
        asked.error = "duration: at most " + std::to_string(static_cast<long>(maxSeconds)) + " seconds (--playback-max)";
    } else if (format != nullptr && *format != "mp4" && *format != "fmp4") {
        asked.error = "format: mp4 or fmp4";
    }
    asked.fragmented = format != nullptr && *format == "fmp4";
    return asked;
}

// Work off the HTTP thread, a job at a time: cuts read file headers.
class Worker {
public:
    // Members start in declaration order and thread_ is declared last, so the mutex, queue and
    // flag exist before Run begins.
    Worker() : thread_([this] { Run(); }) {}
    ~Worker() { Stop(); }
    // Does the jobs posted so far, then no more.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // False once stopped: the job is not done.
    bool Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

private:
    // Returns only when stopping with an empty queue. The lock is dropped while a job runs, so
    // Post can queue meanwhile.
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, every job done
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

class Playback : public PlaybackService {
public:
    // The event log lives beside the recordings, at the path derived from their directory, and is
    // fed from events.
    Playback(const Recordings &recordings, EventBus *events, Settings settings)
        : recordings_(recordings),
          settings_(settings),
          log_(StoredEventsPath(recordings.dir()), events, recordings) {}
    ~Playback() override { Stop(); }

    // Every cut asked for is answered while the HTTP side still runs.
    void Stop() override {
        // The worker goes first, so queued cuts are answered; any Get answered after this gets a
        // 503 because Post fails.
        worker_.Stop();
        log_.Stop();
    }
    void AddRoutes(Served &served) override {
        // One route for the prefix; Answer then chooses by the full path.
        served.routes.push_back({"/playback", [this](const Request &request) { return Answer(request); }});
    }
    void Announce(const Reachable &at, std::vector<std::string> *lines) const override {
        // The link shown is the span list of the first recorded camera.
        lines->push_back("playback by time at " + at.web + "/playback/list?camera=" + ChannelName(recordings_.cameras().front()));
    }
    Reply Answer(const Request &request) override;

private:
    Reply List(const Request &request);
    Reply Range(const Request &request);
    Reply Events(const Request &request);
    Reply Get(const Request &request);
    Reply Cut(const Asked &asked, const std::string &range, std::shared_ptr<void> slot);
    // A status below 300 counts as served, anything else as refused. The reply is returned
    // unchanged, so it can wrap a return expression.
    static Reply Count(Reply reply) {
        ++(reply.status < 300 ? ThePlaybackFigures().served : ThePlaybackFigures().refused);
        return reply;
    }

    // A reference: the recordings must outlive this service.
    const Recordings &recordings_;
    const Settings settings_;
    EventLog log_;
    Worker worker_;  // last: it ends, with its jobs, first
};

Reply Playback::Answer(const Request &request) {
    // HEAD takes the same path as GET here.
    if (request.method != "GET" && request.method != "HEAD") return NotAllowed("GET, HEAD");
    if (request.path == "/playback/list") return List(request);
    if (request.path == "/playback/range") return Range(request);
    if (request.path == "/playback/events") return Events(request);
    if (request.path == "/playback/get") return Get(request);
    return Refused(404, "no such path: /playback/list, /playback/range, /playback/get or /playback/events");
}

Reply Playback::List(const Request &request) {
    // get is false, so exactly one channel and no duration are required.
    Asked asked = Read(request, recordings_.cameras(), false, settings_.maxSeconds);
    if (!asked.error.empty()) return Count(Refused(asked.status, asked.error));
    const int channel = asked.channels.front();
    // A missing bound becomes a time 1e9 seconds inside the clock's range, so every span is taken.
    // Spans are split wherever a gap exceeds framePeriod.
    const auto spans = recordings_.Spans(channel, asked.hasStart ? asked.start : WallClock::time_point::min() + common::WallSeconds(1e9),
                                         asked.hasEnd ? asked.end : WallClock::time_point::max() - common::WallSeconds(1e9),
                                         settings_.framePeriod);
    std::string json = "[";
    // Each span carries a ready /playback/get URL with the same start and the duration printed to
    // three places; a 12.5 s span gives duration=12.500. Spans past kMostSpans are dropped.
    for (size_t i = 0; i < spans.size() && i < kMostSpans; ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", spans[i].seconds);
        const std::string start = Rfc3339(spans[i].start);
        json += std::string(i > 0 ? "," : "") + "{\"start\":\"" + start + "\",\"duration\":" + seconds +
                ",\"url\":\"/playback/get?camera=" + ChannelName(channel) + "&start=" + start + "&duration=" + seconds + "\"}";
    }
    // With no spans, the body is "[]".
    return Json(200, json + "]");
}

Reply Playback::Range(const Request &request) {
    Asked asked = Read(request, recordings_.cameras(), false, settings_.maxSeconds);
    if (!asked.error.empty()) return Count(Refused(asked.status, asked.error));
    WallClock::time_point first, last;
    // False means the channel has nothing recorded; this 404 is not counted.
    if (!recordings_.Range(asked.channels.front(), &first, &last)) {
        return Refused(404, "nothing of " + ChannelName(asked.channels.front()) + " is recorded");
    }
    return Json(200, "{\"start\":\"" + Rfc3339(first) + "\",\"end\":\"" + Rfc3339(last) + "\"}");
}

Reply Playback::Events(const Request &request) {
    Asked asked;
    const std::string *camera = request.Arg("camera");
    // The camera argument is optional here. Its result is read from asked.error rather than from
    // the return value.
    if (camera != nullptr && !camera->empty()) ReadChannels(request, recordings_.cameras(), false, &asked);
    if (asked.error.empty()) ReadTime(request, "start", &asked.start, &asked.hasStart, &asked.error);
    if (asked.error.empty()) ReadTime(request, "end", &asked.end, &asked.hasEnd, &asked.error);
    if (!asked.error.empty()) return Count(Refused(asked.status, asked.error));
    // With no camera named, -1 is passed in place of a channel. A missing start becomes the
    // clock's zero and a missing end the clock's maximum.
    return Json(200, log_.Json(asked.channels.empty() ? -1 : asked.channels.front(),
                               asked.hasStart ? asked.start : WallClock::time_point{},
                               asked.hasEnd ? asked.end : WallClock::time_point::max(), kMostEvents));
}

Reply Playback::Get(const Request &request) {
    Asked asked = Read(request, recordings_.cameras(), true, settings_.maxSeconds);
    if (!asked.error.empty()) return Count(Refused(asked.status, asked.error));
    std::atomic<int> &active = ThePlaybackFigures().active;
    // Increment first, then compare, so two racing requests cannot both take the last place. With
    // clients 8, the ninth concurrent cut sees 9, undoes its increment and gets a 503.
    if (++active > settings_.clients) {
        --active;
        Reply busy = Count(Refused(503, "as many cuts as --playback-clients allows are being served: try again"));
        busy.headers.emplace_back("Retry-After", "1");
        return busy;
    }
    // Held by the job, then by the body as long as the client reads it.
    std::shared_ptr<void> slot(nullptr, [](void *) { --ThePlaybackFigures().active; });
    // Built on the worker; the connection sleeps meanwhile, holding no thread.
    Reply later{200, "", "", {}, Reply::Body::kOffer};
    // asked and the range are copied in because the job runs after this call and the request have
    // returned.
    later.answerer = [this, asked, range = std::string(request.range), slot](Channel *, std::string, ClientSlot,
                                                                              Reply::Answered answered) {
        // Runs on the worker thread, and answered is called from there with the counted reply.
        auto job = [this, asked, range, slot, answered] { answered(Count(Cut(asked, range, slot))); };
        // When the worker has stopped, the client is answered at once. The slot copy goes with
        // this lambda, which releases the place.
        if (!worker_.Post(std::move(job))) answered(Count(Refused(503, "the server is stopping")));
    };
    return later;
}

Reply Playback::Cut(const Asked &asked, const std::string &range, std::shared_ptr<void> slot) {
    // One track per requested channel. The first channel that cannot be cut refuses the whole
    // request with CutChannel's reason.
    std::vector<CutTrack> tracks(asked.channels.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        std::string why;
        if (!CutChannel(recordings_, asked.channels[i], asked.start, asked.seconds, &tracks[i], &why)) return Refused(404, why);
    }
    // Shared so that the body can keep the layout alive while the client reads.
    auto layout = std::make_shared<const CutLayout>(asked.fragmented ? FragmentedMp4(tracks) : ProgressiveMp4(tracks));
    long long first = 0, count = 0;
    if (!ByteRange(range, layout->size, &first, &count)) {
        Reply reply = Refused(416, "the range is past the end of the cut");
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(layout->size));
        return reply;
    }
    // If ByteRange yields the whole layout, the status is 200. For size 1000 with first 100 and
    // count 100, it is 206 with Content-Range "bytes 100-199/1000".
    Reply reply{count == layout->size ? 200 : 206, "video/mp4", "", {{"Accept-Ranges", "bytes"}}, Reply::Body::kPulled};
    if (reply.status == 206) {
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                                                        "/" + std::to_string(layout->size));
    }
    reply.length = count;
    // The body takes the slot, so the cut stays counted as active until the body is released.
    reply.pulled = std::make_shared<CutBody>(std::move(layout), first, count, std::move(slot));
    return reply;
}

}  // namespace

// A function-local static, built on first use and shared by every Playback and by the metrics
// writer, so it outlives any one front end.
PlaybackFigures &ThePlaybackFigures() {
    static PlaybackFigures figures;
    return figures;
}

std::unique_ptr<PlaybackService> MakePlayback(const Recordings &recordings, EventBus *events,
                                              PlaybackService::Settings settings) {
    return std::make_unique<Playback>(recordings, events, settings);
}

}  // namespace twincam::serve
