/*
 * Sends H.264 access units from an appsink over RTSP through FFmpeg's muxer. The constructor
 * routes the appsink's new samples to Write on the streaming thread. The first unit opens the
 * session, giving its SPS and PPS as extradata and its time as stream time 0; each later unit is
 * one packet. A failure sets failed_ and posts an element error, so the bus reports it and later
 * samples are refused. Abort and the destructor set giveUpAt_, a steady-clock deadline the
 * interrupt callback checks to end blocking I/O.
 */
#include "rtsp_sender.h"

#include <gst/app/gstappsink.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "log.h"
#include "push_target.h"

namespace twincam::serve {
namespace {

constexpr const char *kTimeoutUs = "5000000";  // a receiver that stops answering fails the try within seconds
constexpr auto kClosing = std::chrono::milliseconds(500);

long long SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The SPS and PPS of a key frame, start codes and all, as the muxer's SDP wants them.
std::vector<guint8> ParameterSets(const guint8 *unit, gsize size) {
    std::vector<guint8> sets;
    std::vector<gsize> starts;
    // Records the offset just past each three-byte 00 00 01 start code; a unit shorter than three
    // bytes yields none, and so no sets.
    for (gsize i = 0; i + 3 <= size; ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i + 3);
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        gsize end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        while (end > starts[k] && unit[end - 1] == 0) --end;  // a four-byte start code's leading zero
        const int type = unit[starts[k]] & 0x1F;
        // Only types 7 (SPS) and 8 (PPS) are kept, each with a four-byte start code: from 00 00 00
        // 01 67.. 00 00 00 01 68.. 00 00 01 65.. the SPS and PPS come out and the slice is
        // dropped.
        if (type != 7 && type != 8) continue;
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), unit + starts[k], unit + end);
    }
    return sets;
}

// FFmpeg's own words at warning and worse, as debug lines: what an error's
// code leaves out (a receiver's status line), any URL in them masked.
void Forward(void *, int level, const char *format, va_list args) {
    // FFmpeg's levels grow with verbosity, so anything above AV_LOG_WARNING is dropped.
    if (level > AV_LOG_WARNING) return;
    char text[512];
    // The text is cut at 511 characters; splitting on whitespace and rejoining with single spaces
    // also drops the trailing newline.
    std::vsnprintf(text, sizeof text, format, args);
    std::istringstream words(text);
    std::string line, word;
    while (words >> word) line += (line.empty() ? "" : " ") + (word.find("://") != std::string::npos ? MaskSecrets(word) : word);
    if (!line.empty()) Log(Level::kDebug, "FFmpeg: %s", line.c_str());
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

bool RtspSender::Built() { return true; }

RtspSender::RtspSender(std::string url, GstElement *appsink) : url_(std::move(url)), appsink_(appsink) {
    static std::once_flag forwarding;
    // FFmpeg's log callback is process-wide, so it is set once, however many senders there are.
    std::call_once(forwarding, [] { av_log_set_callback(Forward); });
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink *sink, gpointer self) {
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) return GST_FLOW_EOS;
        const GstFlowReturn flow = static_cast<RtspSender *>(self)->Write(sample);
        gst_sample_unref(sample);
        return flow;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink_), &callbacks, this, nullptr);
}

RtspSender::~RtspSender() {
    if (out_ == nullptr) return;
    if (recording_) {
        giveUpAt_ = SteadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kClosing).count();
        av_write_trailer(out_);
    }
    avformat_free_context(out_);  // the muxer closes its connection with its trailer, or here
}

// Run calls this before stopping the pipeline, so a write blocked in FFmpeg is interrupted within
// kClosing and the streaming thread can return.
void RtspSender::Abort() { giveUpAt_ = SteadyNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kClosing).count(); }

// On the streaming thread: the first key frame opens the session; each unit
// is one packet, stamped from the first.
GstFlowReturn RtspSender::Write(GstSample *sample) {
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // Once failed, every later sample is refused without touching FFmpeg, so Open is never tried
    // twice.
    if (failed_) return GST_FLOW_ERROR;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
    std::string error;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // Pusher feeds from a key frame, and h264parse's config-interval=-1 puts SPS and PPS before
    // each IDR, so the first unit carries the parameter sets.
    if (!recording_ && !Open(gst_sample_get_caps(sample), map.data, map.size, pts, &error)) {
        gst_buffer_unmap(buffer, &map);
        Fail(error);
        return GST_FLOW_ERROR;
    }
    AVPacket *packet = av_packet_alloc();
    packet->data = map.data;
    packet->size = static_cast<int>(map.size);
    packet->stream_index = 0;
    // Times count from first_, rescaled from nanoseconds to the stream's time base: 40 ms after
    // the first unit is 40,000,000 ns, or 3600 at 1/90000.
    packet->pts = packet->dts = av_rescale_q(static_cast<int64_t>(pts - first_), {1, 1000000000}, out_->streams[0]->time_base);
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) packet->flags |= AV_PKT_FLAG_KEY;
    const int written = av_write_frame(out_, packet);
    packet->data = nullptr;  // the buffer's, not the packet's
    av_packet_free(&packet);
    gst_buffer_unmap(buffer, &map);
    if (written < 0) {
        Fail("the receiver stopped taking the stream: " + AvError(written));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

// Connects and records. The stream's time 0 is the first unit's capture:
// its UTC, from the pipeline's clock, lets the sender reports map RTP time
// to capture time.
bool RtspSender::Open(GstCaps *caps, const guint8 *unit, gsize size, GstClockTime pts, std::string *error) {
    if (avformat_alloc_output_context2(&out_, nullptr, "rtsp", url_.c_str()) < 0 || out_ == nullptr) {
        *error = "FFmpeg's RTSP muxer is missing";
        return false;
    }
    // Returns 1, aborting blocking I/O, only once a deadline is set (non-zero) and passed.
    out_->interrupt_callback = {[](void *self) {
                                    const long long at = static_cast<RtspSender *>(self)->giveUpAt_;
                                    return at != 0 && SteadyNs() > at ? 1 : 0;
                                },
                                this};
    AVStream *stream = avformat_new_stream(out_, nullptr);
    stream->time_base = {1, 90000};
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    const GstStructure *format = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
    if (format != nullptr) {
        gst_structure_get_int(format, "width", &stream->codecpar->width);
        gst_structure_get_int(format, "height", &stream->codecpar->height);
    }
    const std::vector<guint8> sets = ParameterSets(unit, size);
    stream->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(sets.begin(), sets.end(), stream->codecpar->extradata);
    stream->codecpar->extradata_size = static_cast<int>(sets.size());
    first_ = pts;
    GstClock *clock = gst_element_get_clock(appsink_);
    if (clock != nullptr) {
        const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(appsink_);
        // Running time now less the first unit's pts is how long ago that unit was captured; the
        // wall time of stream time 0 is now minus that, in microseconds. With running 10.050 s and
        // pts 10.000 s it is now minus 50,000 µs.
        out_->start_time_realtime = av_gettime() - static_cast<int64_t>(running - pts) / 1000;
        gst_object_unref(clock);
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout", kTimeoutUs, 0);
    const int opened = avformat_write_header(out_, &options);
    av_dict_free(&options);
    // On failure out_ stays allocated for the destructor, and recording_ stays false, so no
    // trailer is written.
    if (opened < 0) {
        *error = opened == AVERROR_HTTP_UNAUTHORIZED ? "the receiver refused the user or password (401 Unauthorized)"
                                                     : "the receiver did not take the stream: " + AvError(opened);
        return false;
    }
    recording_ = true;
    return true;
}

void RtspSender::Fail(const std::string &error) {
    failed_ = true;
    // The element error reaches the pipeline's bus, where Pusher::Watch reads it as the try's
    // failure.
    GST_ELEMENT_ERROR(appsink_, RESOURCE, WRITE, ("%s", error.c_str()), (nullptr));
}

}  // namespace twincam::serve
