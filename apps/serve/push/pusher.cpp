#include "pusher.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>

#include "gst_frames.h"
#include "log.h"
#include "rtsp_sender.h"

namespace twincam::serve {
namespace {

constexpr auto kFirstWait = std::chrono::milliseconds(500);
// A try that has sent this long without an error is up: a sender that
// reaches PLAYING before its connection fails is not counted as recovered.
constexpr auto kSteady = std::chrono::seconds(1);
constexpr int kQueuedSeconds = 2;
constexpr auto kTick = std::chrono::milliseconds(100);

// An error message as "element: reason (detail)", the detail naming the failure where GStreamer gives one.
std::string ErrorOf(GstMessage *message) {
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + error->message;
    if (debug != nullptr) {
        std::string detail(debug);
        // After the source location and the element's path, the words that say what failed.
        const size_t line = detail.rfind('\n');
        if (line != std::string::npos) text += " (" + detail.substr(line + 1) + ")";
    }
    g_error_free(error);
    g_free(debug);
    return text;
}

}  // namespace

struct Pusher::Run {
    explicit Run(guint maxQueued) : feeder(maxQueued) {}
    ~Run() {
        if (pipeline == nullptr) return;
        if (rtsp != nullptr) rtsp->Abort();  // a write waiting on the network would hold the stop
        gst_element_set_state(pipeline, GST_STATE_NULL);
        rtsp.reset();
        feeder.Unbind();
        if (sink != nullptr) gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
    Pusher *owner = nullptr;
    GstElement *pipeline = nullptr, *sink = nullptr;
    std::unique_ptr<RtspSender> rtsp;  // where FFmpeg sends RTSP
    H264Feeder feeder;
    Clock::time_point epoch{}, playingAt{}, keyAskedAt{};
    GstClockTime lastPts = 0, lastSent = GST_CLOCK_TIME_NONE;
    bool fed = false, playing = false, up = false;
};

Pusher::Pusher(Channel *channel, PushTarget target, Clock::duration longestWait, int fps, EventBus *events)
    : channel_(channel), target_(std::move(target)), longestWait_(longestWait), fps_(fps), events_(events) {}

// push-down or push-up, naming the target with its secrets masked.
void Pusher::Tell(EventKind kind) const {
    if (events_ == nullptr) return;
    Event event{kind, channel_->id(), common::WallClock::now()};
    event.target = target_.masked;
    events_->Publish(event);
}

Pusher::~Pusher() { Stop(); }

bool Pusher::ByFfmpeg(const PushTarget &target) {
    return target.scheme == PushTarget::Scheme::kRtsp && target.url.rfind("rtsp://", 0) == 0 && RtspSender::Built();
}

std::string Pusher::Description(const PushTarget &target) {
    switch (target.scheme) {
        // A receiver that stops answering fails the try within seconds, so
        // that it is torn down and tried again, and the server's stop never
        // waits on it for long. RTSP over TLS stays with GStreamer's sender,
        // which checks the receiver's certificate.
        case PushTarget::Scheme::kRtsp:
            if (ByFfmpeg(target)) {
                return "appsrc name=src ! h264parse name=last config-interval=-1 ! "
                       "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false";
            }
            return "appsrc name=src ! h264parse name=last ! rtspclientsink name=sink protocols=tcp latency=0 "
                   "tcp-timeout=5000000";
        // Frames leave as they come (the camera paces them), and a lost
        // connection is this push's to retry, from a fresh key frame, never
        // the sender's own with what it held from before.
        case PushTarget::Scheme::kRtmp:
            return "appsrc name=src ! h264parse ! flvmux name=last streamable=true ! rtmp2sink name=sink sync=false";
        case PushTarget::Scheme::kSrt:
            return "appsrc name=src ! h264parse ! mpegtsmux name=last alignment=7 ! "
                   "srtsink name=sink sync=false auto-reconnect=false poll-timeout=1000";
    }
    return "";
}

H264Encoder *Pusher::Encoder() const {
    return target_.sub && channel_->sub() != nullptr ? channel_->sub() : channel_->h264();
}

void Pusher::Start() {
    encoded_ = Encoder()->Attach([this](const EncodedFrame &f) { Feed(f); });
    ticker_.Start(kTick, [this] { Tick(); });
}

void Pusher::Stop() {
    if (!encoded_) return;
    const Clock::time_point start = Clock::now();
    encoded_.Reset();  // first: the encoder never waits on what follows
    ticker_.Stop();
    std::unique_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = std::move(run_);
    }
    const Clock::time_point ticked = Clock::now();
    run.reset();
    Log(Level::kDebug, "push of %s to %s stopped in %.2f s (%.2f s of it closing the sender)", ChannelTitle(channel_->id()).c_str(),
        target_.masked.c_str(), std::chrono::duration<double>(Clock::now() - start).count(),
        std::chrono::duration<double>(Clock::now() - ticked).count());
}

// On the encoder's thread: into the queue from a key frame on, each frame at
// its read time; what a full queue skips is counted.
void Pusher::Feed(const EncodedFrame &f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_ == nullptr || (!run_->fed && !f.key)) return;
    if (!run_->fed && !Begin(*run_, f)) return;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(f.readAt - run_->epoch).count();
    // "No signal" frames are stamped by a clock of their own: the stream's times only rise.
    const GstClockTime pts = std::max<GstClockTime>(since > 0 ? since : 0, run_->fed ? run_->lastPts + 1 : 0);
    if (run_->feeder.Feed(f, pts)) {
        run_->fed = true;
        run_->lastPts = pts;
    } else if (run_->fed) {
        ++dropped_;
    }
}

// The stream's times count from its first frame. Over RTSP they are the
// captures' running times on the sender's clock, so that its sender reports
// map RTP time to the capture's UTC: nothing is fed before that clock runs,
// and a key frame is asked for (at most each second) to start at once then.
bool Pusher::Begin(Run &run, const EncodedFrame &f) {
    if (target_.scheme != PushTarget::Scheme::kRtsp) {
        run.epoch = f.readAt;
        return true;
    }
    const GstClockTime at = H264Feeder::CaptureRunningTime(run.feeder.appsrc(), f.readAt);
    if (GST_CLOCK_TIME_IS_VALID(at)) {
        run.epoch = f.readAt - std::chrono::nanoseconds(at);
        return true;
    }
    if (f.readAt - run.keyAskedAt > std::chrono::seconds(1)) {
        run.keyAskedAt = f.readAt;
        Encoder()->KeyFrame();
    }
    return false;
}

// On the push's thread: connects when it is time, watches the try under way.
// run_ and retryAt_ change on this thread alone, which may read them unlocked.
void Pusher::Tick() {
    const Clock::time_point now = Clock::now();
    std::unique_ptr<Run> ended;
    bool settled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (run_ != nullptr) {
            if (const std::string error = Watch(*run_); !error.empty()) {
                ended = std::move(run_);
                Failed(Explained(*ended, error));
            } else {
                settled = !run_->up && run_->playing && run_->fed && now - run_->playingAt >= kSteady;
            }
        }
    }
    // Asked unlocked: a sender's statistics may wait for its writing thread,
    // and the encoder's thread must never wait for that.
    if (settled && Connected(*run_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        run_->up = true;
        Sending();
    }
    if (run_ != nullptr || now < retryAt_) return;
    ended.reset();  // torn down here, unlocked: a sender may take its time to close
    std::string error;
    std::unique_ptr<Run> run = Connect(&error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (run == nullptr) return Failed(error);
    run_ = std::move(run);
    state_ = failing_ ? "retrying" : "connecting";
    Encoder()->KeyFrame();
}

// A sender for the target, starting; nothing, with *error, when it cannot start.
std::unique_ptr<Pusher::Run> Pusher::Connect(std::string *error) {
    auto run = std::make_unique<Run>(static_cast<guint>(std::max(1, fps_) * kQueuedSeconds));
    run->pipeline = common::Launch(Description(target_), error);
    if (run->pipeline == nullptr) return nullptr;
    run->sink = gst_bin_get_by_name(GST_BIN(run->pipeline), "sink");
    if (ByFfmpeg(target_)) {
        run->rtsp = std::make_unique<RtspSender>(target_.url, run->sink);
    } else {
        g_object_set(run->sink, target_.scheme == PushTarget::Scheme::kSrt ? "uri" : "location", target_.url.c_str(),
                     nullptr);
    }
    // What leaves the muxer (or the parser) for the sender is what it sends.
    GstElement *last = gst_bin_get_by_name(GST_BIN(run->pipeline), "last");
    GstPad *out = gst_element_get_static_pad(last, "src");
    run->owner = this;
    gst_pad_add_probe(out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      [](GstPad *, GstPadProbeInfo *info, gpointer data) {
                          auto *sending = static_cast<Run *>(data);
                          if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
                              GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                              sending->owner->Sent(*sending, gst_buffer_list_calculate_size(list),
                                                   GST_BUFFER_PTS(gst_buffer_list_get(list, 0)));
                          } else {
                              GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                              sending->owner->Sent(*sending, gst_buffer_get_size(buffer), GST_BUFFER_PTS(buffer));
                          }
                          return GST_PAD_PROBE_OK;
                      },
                      run.get(), nullptr);
    gst_object_unref(out);
    gst_object_unref(last);
    GstElement *source = gst_bin_get_by_name(GST_BIN(run->pipeline), "src");
    g_object_set(source, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes", guint64{0}, nullptr);
    run->feeder.Bind(source);
    gst_object_unref(source);
    if (gst_element_set_state(run->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = Watch(*run);
        if (error->empty()) *error = "the sender does not start";
        return nullptr;
    }
    return run;
}

// Whether the receiver has answered. SRT's and RTMP's senders play before
// their handshakes are done (and fail seconds later when nobody answers):
// they are connected once their statistics count bytes sent (SRT's, which
// needs a peer) or received (RTMP's handshake). RTSP's records only once
// answered.
bool Pusher::Connected(Run &run) const {
    if (run.rtsp != nullptr) return run.rtsp->Recording();
    const char *figure = target_.scheme == PushTarget::Scheme::kSrt    ? "bytes-sent-total"
                         : target_.scheme == PushTarget::Scheme::kRtmp ? "in-bytes-total"
                                                                        : nullptr;
    if (figure == nullptr) return true;
    GstStructure *stats = nullptr;
    g_object_get(run.sink, "stats", &stats, nullptr);
    guint64 bytes = 0;
    if (stats != nullptr) {
        gst_structure_get_uint64(stats, figure, &bytes);
        gst_structure_free(stats);
    }
    return bytes > 0;
}

// On the sender's thread: bytes handed to the sender, and for each frame's
// first, how long it took from the camera's read.
void Pusher::Sent(Run &run, gsize bytes, GstClockTime pts) {
    sent_ += static_cast<long long>(bytes);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (pts == run.lastSent || !run.fed) return;
    run.lastSent = pts;
    const Clock::time_point readAt = run.epoch + std::chrono::nanoseconds(pts);
    sentMs_.Add(std::chrono::duration<double, std::milli>(Clock::now() - readAt).count());
    delay_.Observe(Clock::now() - readAt);
}

// The try's news since the last look: "" while it goes on, or why it ended.
std::string Pusher::Watch(Run &run) {
    GstBus *bus = gst_element_get_bus(run.pipeline);
    std::string error;
    const auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_STATE_CHANGED);
    while (GstMessage *message = gst_bus_pop_filtered(bus, types)) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && error.empty()) {
            error = ErrorOf(message);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && error.empty()) {
            error = "the receiver ended the stream";
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED &&
                   GST_MESSAGE_SRC(message) == GST_OBJECT(run.pipeline)) {
            GstState state = GST_STATE_NULL;
            gst_message_parse_state_changed(message, nullptr, &state, nullptr);
            if (state == GST_STATE_PLAYING && !run.playing) run.playingAt = Clock::now();
            run.playing = run.playing || state == GST_STATE_PLAYING;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return error;
}

// What an error means where the sender's own words hide it: an SRT
// receiver that refuses the handshake for its passphrase leaves the sender
// saying only that the connection does not exist, as it does when nothing
// listens there; the two cannot be told apart from here.
std::string Pusher::Explained(const Run &run, const std::string &error) const {
    if (target_.scheme != PushTarget::Scheme::kSrt || run.up || error.find("Connection does not exist") == std::string::npos) {
        return error;
    }
    return "the receiver did not take the connection: either nothing listens at that address and port, or it refused "
           "the passphrase (a wrong one, or none where it wants one; a passphrase is 10 to 79 characters) (" + error + ")";
}

// Under mutex_: one line for a failure, none for the retries that follow it.
void Pusher::Failed(const std::string &error) {
    lastError_ = Masked(error);
    state_ = "retrying";
    wait_ = wait_ == Clock::duration::zero() ? Clock::duration(kFirstWait) : std::min(wait_ * 2, longestWait_);
    retryAt_ = Clock::now() + wait_;
    if (failing_) return;
    failing_ = true;
    Tell(EventKind::kPushDown);
    Log(Level::kWarning, "push of %s%s to %s failed: %s; trying again within a second, then less often "
        "(up to every %.1f s) for as long as it fails",
        ChannelTitle(channel_->id()).c_str(), target_.sub ? " (sub)" : "", target_.masked.c_str(), lastError_.c_str(),
        std::chrono::duration<double>(longestWait_).count());
}

// Under mutex_: the try is up; after a failure, one line says so.
void Pusher::Sending() {
    state_ = "sending";
    wait_ = Clock::duration::zero();
    if (!failing_) return;
    failing_ = false;
    ++reconnects_;
    Tell(EventKind::kPushUp);
    Log(Level::kInfo, "push of %s%s to %s is sending again", ChannelTitle(channel_->id()).c_str(), target_.sub ? " (sub)" : "",
        target_.masked.c_str());
}

// Text that may quote the target (an element's error) with its secrets masked.
std::string Pusher::Masked(std::string text) const {
    for (const std::string &secret : SecretsOf(target_.url)) {
        for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    }
    return text;
}

PushTargetFigures Pusher::Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    const common::Spread sent = sentMs_.Summary();
    return {target_.masked, target_.sub, state_ == "sending", state_, lastError_, reconnects_, sent_.load(), dropped_,
            sent.median, sent.p99, delay_};
}

}  // namespace twincam::serve
