/*
 * Renders the server's figures two ways: as the /stats JSON object and as Prometheus text. Each
 * channel's own figures come from Channel::Figures through the kFigures rows. Each row holds a
 * key, a kind, a metric name, type and help, and a getter; a row with no metric name appears only
 * in JSON. The FigureTable adds further figures, JSON members, delay histograms and metric
 * families, each called per channel or for the server. Process-wide figures arrive in a
 * ProcessFigures and close both outputs.
 */
#include "figures.h"

#include <cstdio>

#include "figure_text.h"

namespace twincam::serve {
namespace {

// A figure of the channel itself, from its own figures.
using Figure = FigureRow<double (*)(const ChannelFigures &)>;

// Row order sets the order of keys in each camera's JSON object and of the metric families in the
// text; encode_ms and delivery_ms_median have no metric and appear in JSON only.
const Figure kFigures[] = {
    {"open", FigureKind::kFlag, "twincam_camera_up", "gauge", "1 while the camera delivers, 0 while it is down and retried.",
     [](const ChannelFigures &f) { return f.source.up ? 1.0 : 0.0; }},
    {"frames_read", FigureKind::kCount, "twincam_frames_read_total", "counter", "Frames read from the camera.",
     [](const ChannelFigures &f) { return static_cast<double>(f.source.read); }},
    {"fps", FigureKind::kReal, "twincam_frames_per_second", "gauge", "Frames read per second over the last second.",
     [](const ChannelFigures &f) { return f.source.fps; }},
    {"missed", FigureKind::kCount, "twincam_frames_missed_total", "counter",
     "Frames the camera delivered that were never read (gaps in its stamps).",
     [](const ChannelFigures &f) { return static_cast<double>(f.source.missed); }},
    {"failures", FigureKind::kCount, "twincam_camera_failures_total", "counter",
     "Times the camera went down: a failed read, or a failed open at start.",
     [](const ChannelFigures &f) { return static_cast<double>(f.source.failures); }},
    {"reopens", FigureKind::kCount, "twincam_camera_reopens_total", "counter", "Times the camera came back after going down.",
     [](const ChannelFigures &f) { return static_cast<double>(f.source.reopens); }},
    {"skipped", FigureKind::kCount, "twincam_frames_skipped_total", "counter",
     "Frames read but replaced by a newer one before they were encoded as JPEG.",
     [](const ChannelFigures &f) { return static_cast<double>(f.jpeg.skipped); }},
    {"encode_ms", FigureKind::kReal, nullptr, nullptr, nullptr, [](const ChannelFigures &f) { return f.jpeg.encodeMs; }},
    {"clients", FigureKind::kCount, "twincam_stream_clients", "gauge", "MJPEG stream and snapshot clients of the camera.",
     [](const ChannelFigures &f) { return static_cast<double>(f.jpeg.clients); }},
    {"delivery_ms_median", FigureKind::kReal, nullptr, nullptr, nullptr,
     [](const ChannelFigures &f) { return f.jpeg.deliveryMsMedian; }},
    {"h264_running", FigureKind::kFlag, "twincam_h264_encoder_running", "gauge",
     "1 while the camera's one H.264 encoder runs (while any H.264 front end takes it).",
     [](const ChannelFigures &f) { return f.h264Running ? 1.0 : 0.0; }},
    {"h264_frames_encoded", FigureKind::kCount, "twincam_h264_frames_encoded_total", "counter",
     "Frames out of the camera's H.264 encoder, shared by every H.264 client.",
     [](const ChannelFigures &f) { return static_cast<double>(f.h264Encoded); }},
    {"h264_sub_running", FigureKind::kFlag, "twincam_h264_sub_encoder_running", "gauge",
     "1 while the camera's sub stream encoder runs (while a front end takes the smaller, slower stream).",
     [](const ChannelFigures &f) { return f.subRunning ? 1.0 : 0.0; }},
    {"h264_sub_frames_encoded", FigureKind::kCount, "twincam_h264_sub_frames_encoded_total", "counter",
     "Frames out of the camera's sub stream encoder.",
     [](const ChannelFigures &f) { return static_cast<double>(f.subEncoded); }},
};

// A figure as /stats writes it.
std::string JsonValue(FigureKind kind, double v) {
    char text[64];
    // Flags print as true or false, counts with no decimals (7 gives "7"), and reals with two
    // (3.14159 gives "3.14").
    if (kind == FigureKind::kFlag) std::snprintf(text, sizeof text, "%s", v != 0 ? "true" : "false");
    else std::snprintf(text, sizeof text, kind == FigureKind::kCount ? "%.0f" : "%.2f", v);
    return text;
}

// The stereo channel's own figures, where it is the stereo channel.
std::string StereoJson(const ChannelFigures &f) {
    // Any channel without stereo figures gets an empty string, so its JSON has no stereo keys.
    if (!f.stereo) return "";
    const StereoFigures &s = *f.stereo;
    // unpaired holds one count per camera, at indexes 0 and 1, and is written as a two-element
    // array.
    return ",\"stereo_pairs\":" + std::to_string(s.pairs) + ",\"stereo_unpaired\":[" + std::to_string(s.unpaired[0]) +
           "," + std::to_string(s.unpaired[1]) + "],\"stereo_skew_ms_median\":" + MetricNumber(s.skewMsMedian) +
           ",\"stereo_skew_ms_p99\":" + MetricNumber(s.skewMsP99);
}

std::string ChannelJson(Channel &channel, const FigureTable &table) {
    // Figures is called once, so every fixed row reads the same snapshot; table figures read the
    // channel itself.
    const ChannelFigures f = channel.Figures();
    std::string json = "{\"id\":" + ChannelJsonId(f.id) + StereoJson(f);
    for (const Figure &figure : kFigures) json += ",\"" + std::string(figure.key) + "\":" + JsonValue(figure.kind, figure.value(f));
    for (const ChannelFigure &figure : table.figures()) {
        json += ",\"" + std::string(figure.key) + "\":" + JsonValue(figure.kind, figure.value(channel));
    }
    // The state is reconnecting while the camera is down and delivering otherwise; error and
    // down_since go through JsonOrNull with that same flag.
    const bool down = !f.source.up;
    json += ",\"state\":\"" + std::string(down ? "reconnecting" : "delivering") + "\",\"error\":" +
            JsonOrNull(down, f.source.error) + ",\"down_since\":" + JsonOrNull(down, common::IsoUtc(f.source.downSince));
    // Members append their text just before the closing brace, after every fixed key.
    for (const FigureTable::Members &members : table.members()) json += members(channel);
    return json + "}";
}

// The camera label carried by every per-channel sample.
std::string Labelled(const ChannelFigures &f) { return "camera=\"" + f.label + "\""; }

// The JPEG encode times under a histogram's name.
void EncodeHistograms(std::string &out, const std::vector<ChannelFigures> &channels, const char *name, const char *help) {
    MetricFamily(out, name, "histogram", help);
    // One bucket set per camera, all under a single family header.
    for (const ChannelFigures &f : channels) MetricBuckets(out, name, Labelled(f), f.jpeg.encodes);
}

// Each front end's delay from capture to sending, per channel.
void DelayHistograms(std::string &out, const std::vector<Channel *> &channels, const std::vector<ChannelFigures> &own,
                     const FigureTable &table) {
    const char *name = "twincam_delivery_delay_seconds";
    MetricFamily(out, name, "histogram",
                 "From a frame's capture (the read that returned it) to its leaving each front end: "
                 "glass to server, per camera.");
    // channels and own run in parallel, with own[i] holding the figures of channels[i]. The MJPEG
    // row comes from the channel's own figures, and each other front end's row comes from the
    // table's delays.
    for (size_t i = 0; i < channels.size(); ++i) {
        MetricBuckets(out, name, Labelled(own[i]) + ",front_end=\"mjpeg\"", own[i].jpeg.delay);
        for (const FigureTable::Delay &delay : table.delays()) {
            MetricBuckets(out, name, Labelled(own[i]) + ",front_end=\"" + delay.frontEnd + "\"", delay.of(*channels[i]));
        }
    }
}

// A figure of the process, one sample.
void Single(std::string &out, const char *name, const char *type, const char *help, double value) {
    MetricFamily(out, name, type, help);
    out += std::string(name) + " " + MetricNumber(value) + "\n";
}
void Gauge(std::string &out, const char *name, const char *help, double value) { Single(out, name, "gauge", help, value); }
void Counter(std::string &out, const char *name, const char *help, double value) {
    Single(out, name, "counter", help, value);
}

// The stereo channel's pairs, frames left unpaired, and skew.
void StereoFamilies(std::string &out, const std::vector<ChannelFigures> &channels) {
    for (const ChannelFigures &f : channels) {
        // Only a channel with stereo figures writes these families.
        if (!f.stereo) continue;
        const StereoFigures &s = *f.stereo;
        Single(out, "twincam_stereo_pairs_total", "counter", "Pairs of the two cameras' frames composed into stereo pictures.",
               static_cast<double>(s.pairs));
        MetricFamily(out, "twincam_stereo_unpaired_total", "counter",
                     "Frames of each camera dropped from the stereo stream: no frame of the other camera was within half a "
                     "frame period.");
        for (int side = 0; side < 2; ++side) {
            // Unpaired samples are labelled by side 0 and 1, not by camera label.
            out += "twincam_stereo_unpaired_total{camera=\"" + std::to_string(side) + "\"} " + std::to_string(s.unpaired[side]) + "\n";
        }
        MetricFamily(out, "twincam_stereo_skew_seconds", "histogram", "How far apart the capture times of each stereo pair's frames were.");
        // The skew histogram is written with an empty label string.
        MetricBuckets(out, "twincam_stereo_skew_seconds", "", s.skew);
    }
}

// Every channel's figures of one row, a sample each.
template <class Row, class Value>
void RowFamily(std::string &out, const Row &row, const std::vector<ChannelFigures> &own, Value value) {
    // A row without a metric name is JSON-only and writes nothing here.
    if (row.metric == nullptr) return;
    MetricFamily(out, row.metric, row.type, row.help);
    // value(i) lets one template serve both kFigures rows, which read own[i], and table figures,
    // which read the channel itself.
    for (size_t i = 0; i < own.size(); ++i) out += std::string(row.metric) + "{" + Labelled(own[i]) + "} " + MetricNumber(value(i)) + "\n";
}

void ProcessFamilies(std::string &out, const ProcessFigures &process) {
    MetricFamily(out, "twincam_build_info", "gauge", "Always 1: the version of the server, as its label.");
    // TWINCAM_VERSION is joined to the adjacent string literals at compile time, so it has to
    // expand to a string literal.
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
    Gauge(out, "twincam_clock_synchronized",
          "1 while an NTP client keeps the system clock synchronized (the kernel's state), 0 otherwise: capture "
          "times are UTC only while it is 1.",
          process.clock.synchronized ? 1 : 0);
    // The offset family appears only when an offset is known; otherwise it is left out rather than
    // written as 0.
    if (process.clock.offsetSeconds) {
        Gauge(out, "twincam_clock_offset_seconds", "How far the system clock was last found from its NTP time.",
              *process.clock.offsetSeconds);
    }
    // residentKiB is in KiB, and multiplying by 1024 gives bytes: 2048 KiB is written as 2097152.
    Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<double>(process.residentKiB) * 1024.0);
    Gauge(out, "process_threads", "Threads of the process.", static_cast<double>(process.threads));
    Counter(out, "process_cpu_seconds_total", "CPU time spent by the process, user and system, in seconds.",
            process.cpuSeconds);
    Gauge(out, "process_start_time_seconds", "When the process started, in seconds since the epoch.", process.startTime);
}

}  // namespace

std::string FiguresJson(Channels &channels, const FigureTable &table, const ProcessFigures &process) {
    std::string json = "{\"cameras\":[";
    // A comma goes before every camera object but the first, which is written while the text still
    // ends in "[".
    for (Channel *channel : channels.all()) json += (json.back() == '[' ? "" : ",") + ChannelJson(*channel, table);
    json += "]";
    for (const auto &members : table.serverMembers()) json += members();
    // Stays "null" when no offset is known; otherwise it holds the offset with nine decimals, such
    // as 0.000125000.
    char offset[32] = "null";
    if (process.clock.offsetSeconds) std::snprintf(offset, sizeof offset, "%.9f", *process.clock.offsetSeconds);
    // The tail closes the object after the server members.
    char tail[400];
    // onvif_path is the device service path when process.onvif is set and null otherwise.
    std::snprintf(tail, sizeof tail,
                  ",\"streams\":%d,\"connections\":%d,\"threads\":%ld,\"rss_kib\":%ld,\"live_buffers\":%ld,"
                  "\"onvif_path\":%s,\"clock_synchronized\":%s,\"clock_offset_seconds\":%s}",
                  process.viewers, process.connections, process.threads, process.residentKiB, process.liveBuffers,
                  process.onvif ? "\"/onvif/device_service\"" : "null", process.clock.synchronized ? "true" : "false",
                  offset);
    return json + tail;
}

std::string MetricsText(Channels &channels, const FigureTable &table, const ProcessFigures &process) {
    const std::vector<Channel *> all = channels.all();
    std::vector<ChannelFigures> own;
    // Figures is taken once per channel here, and own feeds the rows, the histograms and the
    // stereo families alike.
    for (Channel *channel : all) own.push_back(channel->Figures());
    std::string out;
    for (const Figure &figure : kFigures) RowFamily(out, figure, own, [&](size_t i) { return figure.value(own[i]); });
    for (const ChannelFigure &figure : table.figures()) {
        RowFamily(out, figure, own, [&](size_t i) { return figure.value(*all[i]); });
    }
    EncodeHistograms(out, own, "twincam_jpeg_encode_seconds", "Time to encode a frame as JPEG.");
    // The same encode times are written again under the older name.
    EncodeHistograms(out, own, "twincam_encode_seconds",
                     "Deprecated, the same as twincam_jpeg_encode_seconds: goes in the next release.");
    DelayHistograms(out, all, own, table);
    StereoFamilies(out, own);
    // Table families get every channel and write their own headers and samples.
    for (const FigureTable::Families &families : table.families()) families(out, all);
    ProcessFamilies(out, process);
    return out;
}

}  // namespace twincam::serve
