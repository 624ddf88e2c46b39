#include "figures.h"

#include <cstdio>

namespace twincam::serve {
namespace {

enum class Kind { kFlag, kCount, kReal };

// One per-camera figure: its key in /stats, and its metric (none where a
// histogram or a median says it better there).
struct Figure {
    const char *key;
    Kind kind;
    const char *metric;  // nullptr: /stats only
    const char *type;
    const char *help;
    double (*value)(const CameraFigures &);
};

const Figure kFigures[] = {
    {"open", Kind::kFlag, "twincam_camera_up", "gauge", "1 while the camera delivers, 0 while it is down and retried.",
     [](const CameraFigures &f) { return f.channel.source.up ? 1.0 : 0.0; }},
    {"frames_read", Kind::kCount, "twincam_frames_read_total", "counter", "Frames read from the camera.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.source.read); }},
    {"fps", Kind::kReal, "twincam_frames_per_second", "gauge", "Frames read per second over the last second.",
     [](const CameraFigures &f) { return f.channel.source.fps; }},
    {"missed", Kind::kCount, "twincam_frames_missed_total", "counter",
     "Frames the camera delivered that were never read (gaps in its stamps).",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.source.missed); }},
    {"failures", Kind::kCount, "twincam_camera_failures_total", "counter",
     "Times the camera went down: a failed read, or a failed open at start.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.source.failures); }},
    {"reopens", Kind::kCount, "twincam_camera_reopens_total", "counter", "Times the camera came back after going down.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.source.reopens); }},
    {"skipped", Kind::kCount, "twincam_frames_skipped_total", "counter",
     "Frames read but replaced by a newer one before they were encoded as JPEG.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.jpeg.skipped); }},
    {"encode_ms", Kind::kReal, nullptr, nullptr, nullptr, [](const CameraFigures &f) { return f.channel.jpeg.encodeMs; }},
    {"clients", Kind::kCount, "twincam_stream_clients", "gauge", "MJPEG stream and snapshot clients of the camera.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.jpeg.clients); }},
    {"delivery_ms_median", Kind::kReal, nullptr, nullptr, nullptr,
     [](const CameraFigures &f) { return f.channel.jpeg.deliveryMsMedian; }},
    {"h264_running", Kind::kFlag, "twincam_h264_encoder_running", "gauge",
     "1 while the camera's one H.264 encoder runs (while any H.264 front end takes it).",
     [](const CameraFigures &f) { return f.channel.h264Running ? 1.0 : 0.0; }},
    {"h264_frames_encoded", Kind::kCount, "twincam_h264_frames_encoded_total", "counter",
     "Frames out of the camera's H.264 encoder, shared by every H.264 client.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.h264Encoded); }},
    {"h264_sub_running", Kind::kFlag, "twincam_h264_sub_encoder_running", "gauge",
     "1 while the camera's sub stream encoder runs (while a front end takes the smaller, slower stream).",
     [](const CameraFigures &f) { return f.channel.subRunning ? 1.0 : 0.0; }},
    {"h264_sub_frames_encoded", Kind::kCount, "twincam_h264_sub_frames_encoded_total", "counter",
     "Frames out of the camera's sub stream encoder.",
     [](const CameraFigures &f) { return static_cast<double>(f.channel.subEncoded); }},
    {"rtsp_clients", Kind::kCount, "twincam_rtsp_clients", "gauge", "RTSP clients playing the camera's main stream.",
     [](const CameraFigures &f) { return static_cast<double>(f.rtsp.clients); }},
    {"rtsp_sub_clients", Kind::kCount, "twincam_rtsp_sub_clients", "gauge", "RTSP clients playing the camera's sub stream.",
     [](const CameraFigures &f) { return static_cast<double>(f.rtsp.subClients); }},
    {"rtsp_sent_ms_median", Kind::kReal, nullptr, nullptr, nullptr,
     [](const CameraFigures &f) { return f.rtsp.sentMsMedian; }},
    {"rtsp_sent_ms_p99", Kind::kReal, nullptr, nullptr, nullptr, [](const CameraFigures &f) { return f.rtsp.sentMsP99; }},
    {"webrtc_sessions", Kind::kCount, "twincam_webrtc_sessions", "gauge", "WebRTC sessions of the camera.",
     [](const CameraFigures &f) { return static_cast<double>(f.webrtc.sessions); }},
    {"webrtc_bytes", Kind::kCount, "twincam_webrtc_sent_bytes_total", "counter",
     "Bytes of RTP the camera's WebRTC sessions were given to send.",
     [](const CameraFigures &f) { return static_cast<double>(f.webrtc.bytes); }},
    {"recording", Kind::kFlag, "twincam_recording_up", "gauge", "1 while the camera is being recorded and writing works.",
     [](const CameraFigures &f) { return f.recorder.on ? 1.0 : 0.0; }},
    {"recorded_bytes", Kind::kCount, "twincam_recorded_bytes_total", "counter", "Bytes of the camera's recordings written.",
     [](const CameraFigures &f) { return static_cast<double>(f.recorder.bytes); }},
    {"recorded_segments", Kind::kCount, "twincam_recorded_segments_total", "counter",
     "Recording segments of the camera started.",
     [](const CameraFigures &f) { return static_cast<double>(f.recorder.segments); }},
    {"deleted_segments", Kind::kCount, "twincam_recorded_segments_deleted_total", "counter",
     "Recording segments of the camera deleted for age, size or free space.",
     [](const CameraFigures &f) { return static_cast<double>(f.recorder.deleted); }},
    {"recordings_bytes", Kind::kCount, "twincam_recordings_bytes", "gauge",
     "Bytes the camera's recorded segments hold on disk now.",
     [](const CameraFigures &f) { return static_cast<double>(f.recorder.held); }},
};

// A JSON string literal of text, quotes included, whatever text holds.
std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string OrNull(bool present, const std::string &text) { return present ? JsonString(text) : "null"; }

std::string Number(double value);
void Single(std::string &out, const char *name, const char *type, const char *help, double value);

// Each push target of the camera, masked, with its state and last error.
std::string PushesJson(const PushFigures &push) {
    std::string json = "[";
    for (const PushTargetFigures &t : push.targets) {
        json += (json.size() > 1 ? ",{" : "{") + std::string("\"target\":") + JsonString(t.target) +
                ",\"sub\":" + (t.sub ? "true" : "false") + ",\"state\":" + JsonString(t.state) +
                ",\"error\":" + OrNull(!t.error.empty(), t.error) + ",\"reconnects\":" + std::to_string(t.reconnects) +
                ",\"sent_bytes\":" + std::to_string(t.sentBytes) + ",\"dropped_frames\":" +
                std::to_string(t.droppedFrames) + ",\"sent_ms_median\":" + Number(t.sentMsMedian) +
                ",\"sent_ms_p99\":" + Number(t.sentMsP99) + "}";
    }
    return json + "]";
}

// The stereo channel's own figures, where it is the stereo channel.
std::string StereoJson(const ChannelFigures &f) {
    if (!f.stereo) return "";
    const StereoFigures &s = *f.stereo;
    return ",\"stereo_pairs\":" + std::to_string(s.pairs) + ",\"stereo_unpaired\":[" + std::to_string(s.unpaired[0]) +
           "," + std::to_string(s.unpaired[1]) + "],\"stereo_skew_ms_median\":" + Number(s.skewMsMedian) +
           ",\"stereo_skew_ms_p99\":" + Number(s.skewMsP99);
}

std::string CameraJson(const CameraFigures &f) {
    std::string json = "{\"id\":" + ChannelJsonId(f.channel.id) + StereoJson(f.channel);
    for (const Figure &figure : kFigures) {
        const double v = figure.value(f);
        char text[64];
        if (figure.kind == Kind::kFlag) std::snprintf(text, sizeof text, "%s", v != 0 ? "true" : "false");
        else std::snprintf(text, sizeof text, figure.kind == Kind::kCount ? "%.0f" : "%.2f", v);
        json += ",\"" + std::string(figure.key) + "\":" + text;
    }
    const bool down = !f.channel.source.up;
    return json + ",\"state\":\"" + (down ? "reconnecting" : "delivering") + "\",\"error\":" +
           OrNull(down, f.channel.source.error) + ",\"down_since\":" + OrNull(down, common::IsoUtc(f.channel.source.downSince)) +
           ",\"rtsp_url\":" + OrNull(!f.rtsp.url.empty(), f.rtsp.url) +
           ",\"rtsp_sub_url\":" + OrNull(!f.rtsp.subUrl.empty(), f.rtsp.subUrl) + ",\"pushes\":" + PushesJson(f.push) +
           "}";
}

// A number as Prometheus reads it: integers exact, the rest to 6 digits.
std::string Number(double value) {
    char text[32];
    const bool whole = value == static_cast<double>(static_cast<long long>(value));
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.6g", value);
    return text;
}

void Family(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A histogram's samples: counts per bucket made cumulative, its sum and count.
void Buckets(std::string &out, const char *name, const std::string &labels, const std::vector<double> &bounds,
             const std::vector<long> &counts, double sum) {
    const std::string head = labels.empty() ? "" : labels + ",";
    const std::string own = labels.empty() ? "" : "{" + labels + "}";
    long count = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        count += counts[i];
        const std::string le = i < bounds.size() ? Number(bounds[i]) : "+Inf";
        out += std::string(name) + "_bucket{" + head + "le=\"" + le + "\"} " + std::to_string(count) + "\n";
    }
    out += std::string(name) + "_sum" + own + " " + Number(sum) + "\n";
    out += std::string(name) + "_count" + own + " " + std::to_string(count) + "\n";
}

// The JPEG encode times under a histogram's name.
void EncodeHistograms(std::string &out, const std::vector<CameraFigures> &cameras, const char *name, const char *help) {
    Family(out, name, "histogram", help);
    for (const CameraFigures &f : cameras) {
        const Histogram &h = f.channel.jpeg.encodes;
        Buckets(out, name, "camera=\"" + f.channel.label + "\"", h.bounds(), h.counts(), h.sum());
    }
}

// Each front end's delay from capture to sending, per camera.
void DelayHistograms(std::string &out, const std::vector<CameraFigures> &cameras) {
    const char *name = "twincam_delivery_delay_seconds";
    Family(out, name, "histogram",
           "From a frame's capture (the read that returned it) to its leaving each front end: "
           "glass to server, per camera.");
    for (const CameraFigures &f : cameras) {
        const std::pair<const char *, const Histogram *> ends[] = {{"mjpeg", &f.channel.jpeg.delay},
                                                                   {"rtsp", &f.rtsp.delay},
                                                                   {"webrtc", &f.webrtc.delay},
                                                                   {"recorder", &f.recorder.delay},
                                                                   {"push", &f.push.delay}};
        for (const auto &[end, h] : ends) {
            Buckets(out, name, "camera=\"" + f.channel.label + "\",front_end=\"" + end + "\"", h->bounds(), h->counts(), h->sum());
        }
    }
}

// The stereo channel's pairs, frames left unpaired, and skew.
void StereoFamilies(std::string &out, const std::vector<CameraFigures> &cameras) {
    for (const CameraFigures &f : cameras) {
        if (!f.channel.stereo) continue;
        const StereoFigures &s = *f.channel.stereo;
        Single(out, "twincam_stereo_pairs_total", "counter", "Pairs of the two cameras' frames composed into stereo pictures.",
               static_cast<double>(s.pairs));
        Family(out, "twincam_stereo_unpaired_total", "counter",
               "Frames of each camera dropped from the stereo stream: no frame of the other camera was within half a "
               "frame period.");
        for (int side = 0; side < 2; ++side) {
            out += "twincam_stereo_unpaired_total{camera=\"" + std::to_string(side) + "\"} " + std::to_string(s.unpaired[side]) + "\n";
        }
        Family(out, "twincam_stereo_skew_seconds", "histogram", "How far apart the capture times of each stereo pair's frames were.");
        Buckets(out, "twincam_stereo_skew_seconds", "", s.skew.bounds(), s.skew.counts(), s.skew.sum());
    }
}

// One push figure, a sample per camera and target.
void PushFamily(std::string &out, const std::vector<CameraFigures> &cameras, const char *name, const char *type,
                const char *help, double (*value)(const PushTargetFigures &)) {
    Family(out, name, type, help);
    for (const CameraFigures &f : cameras) {
        for (const PushTargetFigures &t : f.push.targets) {
            // A label value escapes its backslashes, quotes and line ends.
            std::string target;
            for (const char c : t.target) target += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
            out += std::string(name) + "{camera=\"" + f.channel.label + "\",target=\"" + target + "\"} " +
                   Number(value(t)) + "\n";
        }
    }
}

void PushFamilies(std::string &out, const std::vector<CameraFigures> &cameras) {
    PushFamily(out, cameras, "twincam_push_up", "gauge", "1 while the push sends to its target, 0 while it is retried.",
               [](const PushTargetFigures &t) { return t.up ? 1.0 : 0.0; });
    PushFamily(out, cameras, "twincam_push_reconnects_total", "counter", "Connections made again after a failure.",
               [](const PushTargetFigures &t) { return static_cast<double>(t.reconnects); });
    PushFamily(out, cameras, "twincam_push_sent_bytes_total", "counter", "Bytes of the stream handed to the sender.",
               [](const PushTargetFigures &t) { return static_cast<double>(t.sentBytes); });
    PushFamily(out, cameras, "twincam_push_dropped_frames_total", "counter",
               "Frames skipped to the next key frame because the link was slower than the stream.",
               [](const PushTargetFigures &t) { return static_cast<double>(t.droppedFrames); });
}

// A figure of the process, one sample.
void Single(std::string &out, const char *name, const char *type, const char *help, double value) {
    Family(out, name, type, help);
    out += std::string(name) + " " + Number(value) + "\n";
}
void Gauge(std::string &out, const char *name, const char *help, double value) { Single(out, name, "gauge", help, value); }
void Counter(std::string &out, const char *name, const char *help, double value) {
    Single(out, name, "counter", help, value);
}

}  // namespace

std::vector<CameraFigures> GatherFigures(Channels &channels) {
    std::vector<CameraFigures> cameras;
    for (Channel *channel : channels.all()) {
        cameras.push_back({channel->Figures(), channel->FiguresOf<RtspFigures>().value_or(RtspFigures{}),
                           channel->FiguresOf<WebRtcFigures>().value_or(WebRtcFigures{}),
                           channel->FiguresOf<RecorderFigures>().value_or(RecorderFigures{}),
                           channel->FiguresOf<PushFigures>().value_or(PushFigures{})});
    }
    return cameras;
}

std::string FiguresJson(const std::vector<CameraFigures> &cameras, const ProcessFigures &process) {
    std::string json = "{\"cameras\":[";
    for (const CameraFigures &f : cameras) json += (json.back() == '[' ? "" : ",") + CameraJson(f);
    char tail[300];
    std::snprintf(tail, sizeof tail,
                  "],\"streams\":%d,\"connections\":%d,\"threads\":%ld,\"rss_kib\":%ld,\"live_buffers\":%ld,"
                  "\"onvif_path\":%s}",
                  process.streams, process.connections, process.threads, process.residentKiB, process.liveBuffers,
                  process.onvif ? "\"/onvif/device_service\"" : "null");
    return json + tail;
}

std::string MetricsText(const std::vector<CameraFigures> &cameras, const ProcessFigures &process) {
    std::string out;
    for (const Figure &figure : kFigures) {
        if (figure.metric == nullptr) continue;
        Family(out, figure.metric, figure.type, figure.help);
        for (const CameraFigures &f : cameras) {
            out += std::string(figure.metric) + "{camera=\"" + f.channel.label + "\"} " + Number(figure.value(f)) + "\n";
        }
    }
    EncodeHistograms(out, cameras, "twincam_jpeg_encode_seconds", "Time to encode a frame as JPEG.");
    EncodeHistograms(out, cameras, "twincam_encode_seconds",
                    "Deprecated, the same as twincam_jpeg_encode_seconds: goes in the next release.");
    DelayHistograms(out, cameras);
    StereoFamilies(out, cameras);
    PushFamilies(out, cameras);
    Family(out, "twincam_build_info", "gauge", "Always 1: the version of the server, as its label.");
    out += "twincam_build_info{version=\"" TWINCAM_VERSION "\"} 1\n";
    Gauge(out, "twincam_live_buffers", "Frame buffers allocated and not yet freed.",
          static_cast<double>(process.liveBuffers));
    Gauge(out, "twincam_http_connections", "HTTP connections open.", process.connections);
    Counter(out, "twincam_auth_failures_total", "Sign-ins refused for a wrong user or password, HTTP, RTSP and ONVIF.",
            process.authFailures);
    Counter(out, "twincam_auth_throttled_total",
            "Sign-ins refused without a password check: their address failed too often within a minute.",
            process.authThrottled);
    Counter(out, "twincam_log_suppressed_total",
            "Log lines held back: a line that repeats is written a few times a minute at most.", process.logSuppressed);
    Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<double>(process.residentKiB) * 1024.0);
    Gauge(out, "process_threads", "Threads of the process.", static_cast<double>(process.threads));
    Counter(out, "process_cpu_seconds_total", "CPU time spent by the process, user and system, in seconds.",
            process.cpuSeconds);
    Gauge(out, "process_start_time_seconds", "When the process started, in seconds since the epoch.", process.startTime);
    return out;
}

}  // namespace twincam::serve
