#include "replay_mount.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "recorded_units.h"
#include "replay_marks.h"

namespace twincam::serve {
namespace {

using common::WallClock;

constexpr const char *kPlayerKey = "twincam-replay";
// Units the appsrc holds: little is read ahead, and thrown away when a PLAY moves.
constexpr guint64 kQueuedUnits = 8;
// With "Rate-Control: no" the sinks do not pace a replay: it is read this
// many times faster than it was recorded. Unpaced, GStreamer's RTSP server
// stalls a TCP client whose backlog fills (its sending thread is not woken
// again), which a bounded speed never lets happen on loopback or a LAN.
constexpr int kUnpacedSpeed = 8;
// The longest a seek's units wait for its PLAY to be answered.
constexpr auto kLongestPlay = std::chrono::seconds(1);
// From 1900 (NTP's era, as clock ranges count) to 1970, in ns.
constexpr GstClockTime kNtpToUnix = common::kUnixFrom1900 * GST_SECOND;

// A clock range's instant (ns since 1900); an instant before 1970 (a
// client's "from the beginning": 1900) is before every recording.
WallClock::time_point ClockInstant(GstClockTime t) {
    return t < kNtpToUnix ? WallClock::time_point()
                          : WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
                                std::chrono::nanoseconds(t - kNtpToUnix)));
}

struct Span {
    WallClock::time_point from{};
    std::optional<WallClock::time_point> to;
};

// The avcC box's body in an avc1 sample entry: the caps' codec data.
GstBuffer *CodecData(const std::string &entry) {
    const size_t at = entry.find("avcC");
    if (at == std::string::npos || at < 4) return nullptr;
    const auto *p = reinterpret_cast<const uint8_t *>(entry.data()) + at - 4;
    const size_t size = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (size < 8 || at - 4 + size > entry.size()) return nullptr;
    return gst_buffer_new_memdup(p + 8, size - 8);
}

}  // namespace

// One media's replay: a thread reads units from the recordings into the
// media's appsrc, a few at a time, as fast as the client (or the pace)
// takes them. The server seeks the appsrc (to the instant a PLAY's Range names, in
// ns since 1900 for a clock range, from the first recorded one for npt): the
// thread starts again there, each unit stamped from the segment's start in
// the recording's own steps, so that the key frame before the instant is
// inside the segment and RTP time follows capture time. Units read for an
// earlier seek are dropped as they leave the appsrc.
class ReplayPlayer {
public:
    ReplayPlayer(const Recordings &recordings, int channel, GstElement *appsrc, GstElement *payloader)
        : recordings_(recordings), channel_(channel), appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {
        gboolean (*seek)(GstElement *, guint64, ReplayPlayer *) = [](GstElement *, guint64 at, ReplayPlayer *self) -> gboolean {
            self->Seek(at);
            return TRUE;
        };
        g_signal_connect(appsrc_, "seek-data", G_CALLBACK(seek), this);
        GstPad *pad = gst_element_get_static_pad(appsrc_, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, +[](GstPad *, GstPadProbeInfo *info, gpointer self) {
            // Units of an earlier seek are dropped as they leave the appsrc.
            const guint64 of = GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info));
            return of == static_cast<ReplayPlayer *>(self)->generation_.load() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        }, this, nullptr);
        gst_object_unref(pad);
        pad = gst_element_get_static_pad(payloader, "src");
        const auto packets = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
        gst_pad_add_probe(pad, packets, +[](GstPad *, GstPadProbeInfo *info, gpointer self) {
            static_cast<ReplayPlayer *>(self)->marks_.Stamp(info);
            return GST_PAD_PROBE_OK;
        }, this, nullptr);
        gst_object_unref(pad);
        thread_ = std::thread([this] { Run(); });
    }
    ~ReplayPlayer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        g_signal_handlers_disconnect_by_data(appsrc_, this);
        gst_object_unref(appsrc_);
    }
    ReplayPlayer(const ReplayPlayer &) = delete;
    ReplayPlayer &operator=(const ReplayPlayer &) = delete;

    // A PLAY: its CSeq, for its packets (from its seek's, where it seeks),
    // whether it asks for the recorded pace, and the capture instant its
    // range ends at (its seek's), if it names one.
    void Asked(guint cseq, bool seeks, bool rateControl, std::optional<WallClock::time_point> until) {
        unpaced_ = !rateControl;
        marks_.Asked(static_cast<guint8>(cseq), seeks);
        std::lock_guard<std::mutex> lock(mutex_);
        askedUntil_ = until;
    }

    // The PLAY whose seek this is has been answered.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = generation_;
        }
        wake_.notify_all();
    }

private:
    // After a seek's gap, the first unit waits for its PLAY's answer: sent
    // while the server still completes the PLAY, it could be lost.
    bool Released(uint64_t generation) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kLongestPlay, [&] { return stop_ || generation_ != generation || released_ >= generation; });
        return !stop_ && generation_ == generation;
    }

    void Seek(guint64 at) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            target_ = at;
            until_ = askedUntil_;
            ++generation_;
        }
        wake_.notify_all();
    }

    // Each seek's units, until the next seek or the end.
    void Run() {
        uint64_t played = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != played; });
            if (stop_) return;
            played = generation_;
            const guint64 at = target_;
            const std::optional<WallClock::time_point> until = until_;
            lock.unlock();
            PlayFrom(at, until, played);
        }
    }

    void PlayFrom(guint64 at, std::optional<WallClock::time_point> until, uint64_t generation) {
        WallClock::time_point first, last;
        if (!recordings_.Range(channel_, &first, &last)) return;
        const auto from = at >= kNtpToUnix ? ClockInstant(at) : first + std::chrono::nanoseconds(at);
        RecordedUnits units(recordings_, channel_, std::max(first, from));
        RecordedUnit unit;
        WallClock::time_point firstCaptured{};
        bool discont = true;
        bool flushed = false;
        if (!Flushed(generation, &flushed)) return;
        // What first reaches the RTSP server's sending pad after a seek, it
        // holds to preroll and then loses: a gap, not the key frame.
        if (flushed) gst_element_send_event(appsrc_, gst_event_new_gap(at, 0));
        if (flushed && !Released(generation)) return;
        marks_.Begin();
        // One unit read ahead, so that the last is known as it goes.
        bool more = units.Next(&unit);
        // A range's end, as the appsrc's segment ends it: units are stamped
        // from the instant asked, the key frame before it at the segment's start.
        const std::optional<WallClock::time_point> cutoff =
            more && until ? std::optional(*until - (from - unit.captured)) : std::nullopt;
        const auto inside = [&](bool read, const RecordedUnit &u) { return read && (!cutoff || u.captured < *cutoff); };
        more = inside(more, unit);
        const auto began = std::chrono::steady_clock::now();
        while (more && generation == generation_.load()) {
            RecordedUnit next;
            more = inside(units.Next(&next), next);
            if (discont) firstCaptured = unit.captured;
            const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(unit.captured - firstCaptured);
            if (unpaced_ && !Wait(began + offset / kUnpacedSpeed, generation)) return;
            const GstClockTime pts = at + offset.count();
            marks_.Mark({pts, unit.captured, unit.key, discont, !more});
            if (!Push(Buffer(std::move(unit), discont, pts, generation), generation)) return;
            unit = std::move(next);
            discont = false;
        }
        if (generation == generation_.load()) gst_app_src_end_of_stream(GST_APP_SRC(appsrc_));
    }

    GstBuffer *Buffer(RecordedUnit unit, bool discont, GstClockTime pts, uint64_t generation) {
        if (unit.entry != entry_) {
            entry_ = unit.entry;
            GstBuffer *codec = CodecData(*entry_);
            GstCaps *caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", "alignment",
                                                G_TYPE_STRING, "au", nullptr);
            if (codec != nullptr) gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codec, nullptr);
            if (codec != nullptr) gst_buffer_unref(codec);
            gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
            gst_caps_unref(caps);
        }
        auto *bytes = new std::string(std::move(unit.bytes));
        GstBuffer *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0,
                                                        bytes->size(), bytes,
                                                        [](gpointer held) { delete static_cast<std::string *>(held); });
        if (!unit.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts;
        GST_BUFFER_OFFSET(buffer) = generation;
        return buffer;
    }

    // The appsrc asks for a seek's data before it empties its queue; what is
    // pushed in between is lost. Its pad stays flushing until it is done.
    bool Flushed(uint64_t generation, bool *flushed) {
        GstPad *pad = gst_element_get_static_pad(appsrc_, "src");
        for (;;) {
            GST_OBJECT_LOCK(pad);
            const bool flushing = GST_PAD_IS_FLUSHING(pad);
            GST_OBJECT_UNLOCK(pad);
            *flushed = *flushed || flushing;
            if (!flushing || !Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(2), generation)) break;
        }
        gst_object_unref(pad);
        std::lock_guard<std::mutex> lock(mutex_);
        return !stop_ && generation_ == generation;
    }

    // Until the instant, or false when another seek came or the media went.
    bool Wait(std::chrono::steady_clock::time_point until, uint64_t generation) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_until(lock, until, [&] { return stop_ || generation_ != generation; });
    }

    // Pushes (taking the buffer) once the appsrc has room, while its seek is
    // the last; false when another came or the media went. The appsrc does
    // not block: one that waits for room is not woken when a seek empties it.
    bool Push(GstBuffer *buffer, uint64_t generation) {
        // Not under the lock: the appsrc seeks (and calls Seek) under its own.
        while (generation_ == generation) {
            if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) < kQueuedUnits &&
                gst_app_src_push_buffer(GST_APP_SRC(appsrc_), gst_buffer_ref(buffer)) == GST_FLOW_OK) {
                gst_buffer_unref(buffer);
                return true;
            }
            // Full, or the seek that started this play still flushing it.
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; })) break;
        }
        gst_buffer_unref(buffer);
        return false;
    }

    const Recordings &recordings_;
    const int channel_;
    GstElement *const appsrc_;
    ReplayMarks marks_;
    std::atomic<bool> unpaced_{false};  // Rate-Control: no
    std::shared_ptr<const std::string> entry_;  // whose caps the appsrc has
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    guint64 target_ = 0;
    std::optional<WallClock::time_point> askedUntil_, until_;  // the last PLAY's range end; its seek's
    std::atomic<uint64_t> generation_{0};  // seeks so far
    uint64_t released_ = 0;                // the last seek whose PLAY was answered
    std::thread thread_;
};

namespace {

// The span a PLAY's Range asks for, within [first, last] recorded; false
// for a range that cannot be read or lies outside it.
bool AskedSpan(const char *range, WallClock::time_point first, WallClock::time_point last, Span *span) {
    span->from = first;
    if (range == nullptr) return true;
    GstRTSPTimeRange *parsed = nullptr;
    if (gst_rtsp_range_parse(range, &parsed) != GST_RTSP_OK) return false;
    GstClockTime min = GST_CLOCK_TIME_NONE, max = GST_CLOCK_TIME_NONE;
    const bool now = parsed->min.type == GST_RTSP_TIME_NOW;
    const bool timed = now || gst_rtsp_range_get_times(parsed, &min, &max);
    const GstRTSPRangeUnit unit = parsed->unit;
    gst_rtsp_range_free(parsed);
    if (!timed || (unit != GST_RTSP_RANGE_CLOCK && unit != GST_RTSP_RANGE_NPT)) return false;
    const auto at = [&](GstClockTime t) { return unit == GST_RTSP_RANGE_NPT ? first + std::chrono::nanoseconds(t) : ClockInstant(t); };
    if (!now && GST_CLOCK_TIME_IS_VALID(min)) span->from = std::max(first, at(min));
    if (GST_CLOCK_TIME_IS_VALID(max)) span->to = at(max);
    return span->from < last && (!span->to || (*span->to >= first && *span->to > span->from));
}

// The player of the request's media (made as the media was).
ReplayPlayer *PlayerOf(GstRTSPContext *context) {
    if (context->media == nullptr) return nullptr;
    return static_cast<ReplayPlayer *>(g_object_get_data(G_OBJECT(context->media), kPlayerKey));
}

}  // namespace

GstRTSPMediaFactory *ReplayMount::MakeFactory() {
    GstRTSPMediaFactory *factory = gst_rtsp_onvif_media_factory_new();
    gst_rtsp_onvif_media_factory_set_replay_support(GST_RTSP_ONVIF_MEDIA_FACTORY(factory), TRUE);
    gst_rtsp_media_factory_set_media_gtype(factory, GST_TYPE_RTSP_ONVIF_MEDIA);
    // h264parse puts the parameter sets in each key frame, for a client that starts at any of them.
    gst_rtsp_media_factory_set_launch(
        factory, "( appsrc name=src format=time ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 )");
    gst_rtsp_media_factory_set_shared(factory, FALSE);  // a replay per session
    g_signal_connect(factory, "media-configure",
                     G_CALLBACK(+[](GstRTSPMediaFactory *, GstRTSPMedia *media, ReplayMount *m) { m->Configure(media); }),
                     this);
    return factory;
}

void ReplayMount::Configure(GstRTSPMedia *media) {
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *src = gst_bin_get_by_name(GST_BIN(bin), "src");
    GstElement *payloader = gst_bin_get_by_name(GST_BIN(bin), "pay0");
    g_object_set(src, "max-buffers", kQueuedUnits, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "stream-type", "seekable");
    g_object_set_data_full(G_OBJECT(media), kPlayerKey, new ReplayPlayer(recordings_, channel_, src, payloader),
                           [](gpointer p) { delete static_cast<ReplayPlayer *>(p); });
    gst_object_unref(payloader);
    gst_object_unref(src);
    gst_object_unref(bin);
}

// The server seeks; here a range outside the recordings is refused, and the
// packets are marked with the PLAY's CSeq, by which a client tells them from
// those of the PLAY before.
GstRTSPStatusCode ReplayMount::Play(GstRTSPContext *context) {
    ReplayPlayer *player = PlayerOf(context);
    if (player == nullptr) return GST_RTSP_STS_OK;
    gchar *range = nullptr, *cseq = nullptr, *rate = nullptr;
    const bool ranged = gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_RANGE, &range, 0) == GST_RTSP_OK;
    WallClock::time_point first, last;
    Span span;
    if (!recordings_.Range(channel_, &first, &last) || !AskedSpan(ranged ? range : nullptr, first, last, &span)) {
        return GST_RTSP_STS_INVALID_RANGE;
    }
    gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_CSEQ, &cseq, 0);
    const bool unpaced = gst_rtsp_message_get_header(context->request, GST_RTSP_HDR_RATE_CONTROL, &rate, 0) == GST_RTSP_OK &&
                         g_ascii_strcasecmp(rate, "no") == 0;
    player->Asked(cseq != nullptr ? static_cast<guint>(std::strtoul(cseq, nullptr, 10)) : 0u, ranged, !unpaced, span.to);
    return GST_RTSP_STS_OK;
}

void ReplayMount::Played(GstRTSPContext *context) {
    if (ReplayPlayer *player = PlayerOf(context)) player->Release();
}

}  // namespace twincam::serve
