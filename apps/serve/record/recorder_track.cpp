#include "recorder_track.h"

#include <gst/app/gstappsrc.h>

#include <filesystem>
#include <utility>

#include "clock_state.h"
#include "fragment_times.h"
#include "gst_frames.h"
#include "log.h"
#include "recordings.h"

namespace twincam::serve {

namespace fs = std::filesystem;
using common::Clock;
using common::WallClock;

namespace {
// Encoded frames that may wait for the file (ten seconds at 30 fps); past
// that the newest are dropped until the disk catches up.
constexpr guint64 kQueuedFrames = 300;

// The muxer's piece with the fragment's marks before it, or its index moved to match.
GstBuffer *Marked(FragmentTimes &times, GstBuffer *buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return buffer;
    const std::string before = times.Before(map.data, map.size, ReadClockState().synchronized);
    const bool index = FragmentTimes::IsIndex(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (!before.empty()) {
        GstBuffer *marks = gst_buffer_new_memdup(before.data(), before.size());
        gst_buffer_copy_into(marks, buffer, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS),
                             0, static_cast<gsize>(-1));
        return gst_buffer_append(marks, buffer);
    }
    if (index) {
        buffer = gst_buffer_make_writable(buffer);
        if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            times.Move(map.data, map.size);
            gst_buffer_unmap(buffer, &map);
        }
    }
    return buffer;
}

}  // namespace

RecorderTrack::Run::~Run() {
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    saved.reset();
    feeder.Unbind();
    if (splitter != nullptr) gst_object_unref(splitter);
    gst_object_unref(pipeline);
}

RecorderTrack::RecorderTrack(Channel *channel, std::string folder, int segmentSeconds, EventBus *events,
                             Recordings *recordings)
    : channel_(channel), folder_(std::move(folder)), segmentSeconds_(segmentSeconds), events_(events),
      recordings_(recordings) {}

RecorderTrack::~RecorderTrack() { Stop(); }

void RecorderTrack::Attach() {
    encoded_ = channel_->h264()->Attach([this](const EncodedFrame &f) { Feed(f); });
    state_ = channel_->AttachState([this](bool up) {
        std::lock_guard<std::mutex> lock(mutex_);
        down_ = !up;
        if (!up) EndRun();
        if (!up && preRoll_ != nullptr) preRoll_->Clear();  // nothing from before an outage
    });
}

void RecorderTrack::RecordOnMotion(double preSeconds, double postSeconds, long long preBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    preRoll_ = std::make_unique<PreRoll>(preSeconds, preBytes);
    postSeconds_ = postSeconds;
}

void RecorderTrack::Motion(const Event &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.kind == EventKind::kMotionStart) {
        moving_.insert(event.channel);
        return;
    }
    moving_.erase(event.channel);
    until_ = event.time + common::WallSeconds(postSeconds_);
}

// On the encoder's thread: "no signal" is not recorded; on motion, only
// from the seconds before a motion to the seconds after it.
void RecorderTrack::Feed(const EncodedFrame &f) {
    if (f.placeholder) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (preRoll_ != nullptr) {
        const WallClock::time_point at = f.wallAt == WallClock::time_point{} ? WallClock::now() : f.wallAt;
        if (moving_.empty() && at >= until_) {
            if (run_ != nullptr) EndRun();
            preRoll_->Keep(f);
            return;
        }
        for (EncodedFrame &before : preRoll_->Take()) {
            Write(before, false);
            gst_buffer_unref(before.buffer);
            gst_caps_unref(before.caps);
        }
    }
    Write(f);
}

// Under mutex_: a run starts at a key frame. observe: counted in the delay (not a frame kept from before).
void RecorderTrack::Write(const EncodedFrame &f, bool observe) {
    if (run_ == nullptr) {
        if (failed_ || down_ || !f.key) return;
        if (const std::string error = StartRun(f); !error.empty()) {
            if (error != lastError_) Log(Level::kError, "recording %s: %s", ChannelTitle(channel_->id()).c_str(), error.c_str());
            lastError_ = error;
            failed_ = true;
            return;
        }
    }
    const GstClockTime pts = Stamp(f);
    if (f.key && pts >= run_->nextCut) {
        // This key frame starts a segment (the run's first, or the cut asked
        // for): the next is asked for a whole segment on, so none is shorter.
        run_->nextCut = pts + static_cast<GstClockTime>(segmentSeconds_) * GST_SECOND;
        g_signal_emit_by_name(run_->splitter, "split-at-running-time", run_->nextCut);
    }
    if (run_->feeder.Feed(f, pts) && observe) delay_.Observe(Clock::now() - f.readAt);
}

// Its capture time in the run; one that does not rise (frames read in one
// burst) is stamped a millisecond after the one before, and counted, so
// that every recording's timestamps rise and no player or muxer complains.
GstClockTime RecorderTrack::Stamp(const EncodedFrame &f) {
    constexpr GstClockTime kApart = GST_MSECOND;
    GstClockTime pts =
        static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(f.readAt - run_->epoch).count());
    if (run_->fed && pts < run_->last + kApart) {
        pts = run_->last + kApart;
        ++restamped_;
    }
    run_->fed = true;
    run_->last = pts;
    return pts;
}

gchar *RecorderTrack::Name(GstSample *first, Run *r) {
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(first));
    const WallClock::time_point start = r->wall + std::chrono::nanoseconds(pts);
    ++segments_;
    Completed(pts);  // the one before, where this run had one
    {
        std::lock_guard<std::mutex> lock(segmentMutex_);
        segmentFile_ = (fs::path(folder_) / Recordings::Name(start)).string();
        segmentStart_ = start;
        segmentPts_ = pts;
    }
    // Hidden until its first fragment is whole (common::Mp4Saved names it then).
    return g_strdup((fs::path(folder_) / ("." + Recordings::Name(start))).c_str());
}

// A segment's file gets its fragments marked from its first sample's
// capture time: the one named last, or (hidden until whole) read from its name.
common::Mp4Saved::Rewriter RecorderTrack::MarkFragments(const std::string &path) {
    const fs::path file(path);
    std::string name = file.filename().string();
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    const std::string visible = (file.parent_path() / name).string();
    WallClock::time_point start;
    {
        std::lock_guard<std::mutex> lock(segmentMutex_);
        if (segmentFile_ == visible) start = segmentStart_;
        else if (!Recordings::ParseName(name, &start)) return nullptr;
    }
    auto times = std::make_shared<FragmentTimes>(start);
    return [times](GstBuffer *buffer) { return Marked(*times, buffer); };
}

// The segment being written is complete at endPts: segment-complete, with its file, start and duration.
void RecorderTrack::Completed(GstClockTime endPts) {
    Event done{EventKind::kSegmentComplete, channel_->id()};
    {
        std::lock_guard<std::mutex> lock(segmentMutex_);
        if (segmentFile_.empty() || events_ == nullptr) return;
        done.file = std::exchange(segmentFile_, "");
        done.start = segmentStart_;
        done.seconds = endPts > segmentPts_ ? static_cast<double>(endPts - segmentPts_) / GST_SECOND : 0.0;
    }
    done.time = done.start + common::WallSeconds(done.seconds);
    events_->Publish(done);
}

std::string RecorderTrack::StartRun(const EncodedFrame &first) {
    const std::string launch =
        "appsrc name=src ! h264parse ! " + common::Mp4PiecesDescription((fs::path(folder_) / "%05d.mp4").string());
    std::string error;
    auto r = std::make_unique<Run>();
    r->pipeline = common::Launch(launch, &error);
    if (r->pipeline == nullptr) return "cannot make the recording pipeline: " + error;
    GstElement *source = gst_bin_get_by_name(GST_BIN(r->pipeline), "src");
    g_object_set(source, "format", GST_FORMAT_TIME, "max-buffers", kQueuedFrames, "max-bytes", guint64{0},
                 "leaky-type", GST_APP_LEAKY_TYPE_UPSTREAM, nullptr);
    r->feeder.Bind(source);
    gst_object_unref(source);
    r->saved = std::make_unique<common::Mp4Saved>(r->pipeline);
    r->saved->RewriteEach([this](const std::string &path) { return MarkFragments(path); });
    if (recordings_ != nullptr) {
        r->saved->OnFileEnded([recordings = recordings_, channel = channel_->id()](const std::string &path) {
            recordings->Index(channel, path);
        });
    }
    r->splitter = gst_bin_get_by_name(GST_BIN(r->pipeline), "file");
    g_signal_connect(r->splitter, "format-location-full",
                     G_CALLBACK(+[](GstElement *, guint, GstSample *sample, Run *run) {
                         auto *track = static_cast<RecorderTrack *>(g_object_get_data(G_OBJECT(run->pipeline), "track"));
                         return track->Name(sample, run);
                     }),
                     r.get());
    g_object_set_data(G_OBJECT(r->pipeline), "track", this);
    r->epoch = first.readAt;
    r->wall = first.wallAt == WallClock::time_point{} ? WallClock::now() : first.wallAt;
    if (gst_element_set_state(r->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return "the recording does not start: " + common::BusError(r->pipeline, 0);
    }
    run_ = std::move(r);
    lastError_.clear();
    return "";
}

// The run's end of stream lets its last segment get its index; the housekeeper reaps it.
void RecorderTrack::EndRun() {
    if (run_ == nullptr) return;
    Completed(run_->last);
    gst_app_src_end_of_stream(GST_APP_SRC(run_->feeder.appsrc()));
    run_->endedAt = Clock::now();
    ending_.push_back(std::move(run_));
}

// Under mutex_: the run's write failed; recording goes on at the next key frame.
void RecorderTrack::Failed(const std::string &error) {
    const std::string file = run_->saved->Location();
    const bool spaceShort = error.find("space") != std::string::npos;
    if (error != lastError_ && spaceShort && events_ != nullptr) {
        events_->Publish(Event{EventKind::kDiskFull, channel_->id(), WallClock::now()});
    }
    if (error != lastError_ && spaceShort) {
        Log(Level::kError, "recording %s: the disk is full (writing %s): deleting the oldest segments to make room; "
            "recording goes on at the next key frame",
            ChannelTitle(channel_->id()).c_str(), file.c_str());
    } else if (error != lastError_) {
        Log(Level::kError, "recording %s: writing %s failed (%s); trying again at the next key frame",
            ChannelTitle(channel_->id()).c_str(),
            file.c_str(), error.c_str());
    }
    lastError_ = error;
    bytesDone_ += run_->saved->Bytes();
    run_.reset();
    if (recordings_ != nullptr) recordings_->Index(channel_->id(), file);  // to its last whole fragment
    failed_ = true;
}

bool RecorderTrack::Check() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool spaceShort = false;
    if (run_ != nullptr) {
        if (const std::string error = common::BusError(run_->pipeline, 0); !error.empty()) {
            spaceShort = error.find("space") != std::string::npos;
            Failed(error);
        }
    } else if (failed_) {
        failed_ = false;  // room was made: try again at the next key frame
        channel_->h264()->KeyFrame();
    }
    Reap();
    return spaceShort;
}

// Under mutex_: runs whose end came (or never will) go.
void RecorderTrack::Reap() {
    for (auto it = ending_.begin(); it != ending_.end();) {
        GstBus *bus = gst_element_get_bus((*it)->pipeline);
        GstMessage *end = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        if (end != nullptr) gst_message_unref(end);
        if (end == nullptr && Clock::now() - (*it)->endedAt < std::chrono::seconds(10)) {
            ++it;
            continue;
        }
        bytesDone_ += (*it)->saved->Bytes();
        // One that never ended cleanly counts for its whole fragments.
        if (end == nullptr && recordings_ != nullptr) recordings_->Index(channel_->id(), (*it)->saved->Location());
        it = ending_.erase(it);
    }
}

void RecorderTrack::Writing(std::set<std::string> *paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_ != nullptr) paths->insert(run_->saved->Location());
    for (const auto &r : ending_) paths->insert(r->saved->Location());
}

void RecorderTrack::Deleted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deleted_;
}

void RecorderTrack::End() {
    state_.Reset();
    encoded_.Reset();
    std::lock_guard<std::mutex> lock(mutex_);
    EndRun();
}

void RecorderTrack::Stop() {
    End();
    std::lock_guard<std::mutex> lock(mutex_);
    // Every segment gets its index and duration before the server goes.
    for (auto &r : ending_) common::AwaitEnd(r->pipeline, 5 * GST_SECOND);
    ending_.clear();
}

RecorderFigures RecorderTrack::Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    RecorderFigures f;
    f.on = run_ != nullptr;
    f.bytes = bytesDone_ + (run_ ? run_->saved->Bytes() : 0);
    for (const auto &r : ending_) f.bytes += r->saved->Bytes();
    f.segments = segments_.load();
    f.deleted = deleted_;
    f.held = held_.load();
    f.delay = delay_;
    f.restamped = restamped_;
    return f;
}

}  // namespace twincam::serve
