// twincam-delay: how long a twincam-serve stream's frames take from capture
// to this machine, received and decoded, read from the capture time each
// access unit carries (its SEI). Prints a line a second.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "capture_sei.h"
#include "command_line.h"
#include "frame.h"
#include "gst_frames.h"
#include "run_control.h"
#include "stats.h"
#include "whep.h"

namespace {

using namespace twincam;
using common::kExitFailure;
using common::kExitOk;
using common::kExitUsage;
using common::WallClock;

struct Options {
    std::string url;
    double seconds = 0;  // 0: until Ctrl-C
    std::string transport = "tcp";
};

// rfind with position 0 only matches at the start, so these two are prefix tests on the scheme.
bool Rtsp(const Options &opt) { return opt.url.rfind("rtsp://", 0) == 0 || opt.url.rfind("rtsps://", 0) == 0; }
bool Whep(const Options &opt) { return opt.url.rfind("http://", 0) == 0 || opt.url.rfind("https://", 0) == 0; }

// Returns an exit status when the program should stop now (help, version, bad options), or nothing
// to go on.
std::optional<int> Parse(int argc, char **argv, Options *opt) {
    CLI::App app{"Prints, each second, the delay from capture to receipt and to decoding of a twincam-serve RTSP "
                 "or WHEP stream's frames (median and p99, in ms), from the capture time each frame carries. The two "
                 "machines' clocks must agree (NTP) for the figures to hold."};
    app.add_option("url", opt->url,
                   "The stream: rtsp://HOST:PORT/cam0, /cam1, /stereo or /cam0/sub (rtsps:// too), or WHEP: "
                   "http://HOST:PORT/whep/0 (https:// too)")
        ->required();
    app.add_option("--seconds", opt->seconds, "Stop after this many seconds; 0 runs until Ctrl-C")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--transport", opt->transport, "RTSP's RTP over tcp or udp")->check(CLI::IsMember({"tcp", "udp"}))
        ->capture_default_str();
    app.set_version_flag("--version", TWINCAM_VERSION);
    if (const std::optional<int> exit = common::ParseCommandLine(app, argc, argv)) return exit;
    // CLI11 accepts any text for the url, so the scheme is checked here, and a wrong one exits
    // with the usage status.
    if (!Rtsp(*opt) && !Whep(*opt)) {
        std::fprintf(stderr, "twincam-delay: '%s' is neither RTSP nor WHEP: give rtsp://HOST:PORT/cam0 or "
                     "http://HOST:PORT/whep/0\n", opt->url.c_str());
        return kExitUsage;
    }
    return std::nullopt;
}

// The stream received as access units (one branch) and decoded (the other).
std::string Description(const Options &opt) {
    // rtspsrc links straight to the depayloader. webrtcbin is left unlinked, because its pads only
    // appear once RTP arrives, and WhepSession links them to "depay".
    const std::string source = Rtsp(opt) ? "rtspsrc name=src latency=0 protocols=" + opt.transport + " ! "
                                         : "webrtcbin name=src bundle-policy=max-bundle ";  // linked as RTP comes
    // The tee sends each access unit, with its SEI still in it, to "received" before decoding, and
    // a copy through the decoder to "decoded". Both sinks are unsynced, so they hand out buffers
    // as soon as they arrive.
    return source +
           "rtph264depay name=depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! tee name=t "
           "t. ! queue ! appsink name=received sync=false "
           "t. ! queue ! avdec_h264 ! appsink name=decoded sync=false";
}

// Each second's delays, in ms.
struct Second {
    common::RecentValues received{4096}, decoded{4096};
    int frames = 0;
};

void Print(const Second &s) {
    const common::Spread r = s.received.Summary(), d = s.decoded.Summary();
    std::printf("received: median %.1f ms, p99 %.1f ms; decoded: median %.1f ms, p99 %.1f ms; %d frames\n", r.median,
                r.p99, d.median, d.p99, s.frames);
    std::fflush(stdout);
}

// Wall-clock now minus the capture's UTC nanoseconds, in ms. It is meaningful only when both
// machines' clocks agree.
double MsSince(int64_t utcNs) {
    return static_cast<double>(common::Nanoseconds(WallClock::now()) - utcNs) / 1e6;
}

// An access unit as received: its delay, and its capture by its pts for the decoded branch.
void Received(GstSample *sample, Second *second, std::map<GstClockTime, int64_t> *captures) {
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    // Only the first capture time counts. Access units carrying none are neither measured nor
    // counted as frames.
    const std::vector<common::CaptureTime> times = common::ParseCaptureSei(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (times.empty()) return;
    second->received.Add(MsSince(times.front().utcNs));
    ++second->frames;
    (*captures)[GST_BUFFER_PTS(buffer)] = times.front().utcNs;
    while (captures->size() > 300) captures->erase(captures->begin());
}

void Decoded(GstSample *sample, Second *second, std::map<GstClockTime, int64_t> *captures) {
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (buffer == nullptr) return;
    // A decoded frame with no remembered PTS (no SEI, or already trimmed) is not measured.
    const auto found = captures->find(GST_BUFFER_PTS(buffer));
    if (found == captures->end()) return;
    second->decoded.Add(MsSince(found->second));
    // The matched entry and every one with an earlier PTS are dropped, so captures of frames the
    // decoder never put out go too.
    captures->erase(captures->begin(), std::next(found));
}

// Reads until the stream ends or fails, Ctrl-C, or the seconds are up.
int Measure(GstElement *pipeline, const Options &opt) {
    GstAppSink *received = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "received"));
    GstAppSink *decoded = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "decoded"));
    std::map<GstClockTime, int64_t> captures;
    Second second;
    long measured = 0;
    std::string error;
    const auto start = common::Clock::now();
    auto printAt = start + std::chrono::seconds(1);
    // The 10 ms wait on "received" below keeps this loop turning even with no data. Ctrl-C, the
    // time limit, printing and the bus are therefore checked at least that often.
    while (!common::g_stop.load() && error.empty() &&
           (opt.seconds == 0 || common::Clock::now() - start < std::chrono::duration<double>(opt.seconds))) {
        if (GstSample *s = gst_app_sink_try_pull_sample(received, 10 * GST_MSECOND)) {
            Received(s, &second, &captures);
            gst_sample_unref(s);
        }
        // Decoded frames are drained without waiting, so they never hold up the received branch.
        while (GstSample *s = gst_app_sink_try_pull_sample(decoded, 0)) {
            Decoded(s, &second, &captures);
            gst_sample_unref(s);
        }
        if (common::Clock::now() >= printAt) {
            if (second.frames > 0) Print(second);
            measured += second.frames;
            second = Second{};
            // printAt moves by whole seconds from the start rather than from now, so the lines
            // keep a steady cadence. After a stall, the catch-up ticks find no frames and print
            // nothing.
            printAt += std::chrono::seconds(1);
        }
        error = common::BusError(pipeline, 0);
        if (error.empty() && gst_app_sink_is_eos(received)) error = "the stream ended";
    }
    gst_object_unref(received);
    gst_object_unref(decoded);
    if (!error.empty()) {
        std::fprintf(stderr, "twincam-delay: %s\n", error.c_str());
        return kExitFailure;
    }
    // The last, partial second's frames count towards the check below, though they are not
    // printed.
    measured += second.frames;
    if (measured == 0) {
        std::fprintf(stderr, "twincam-delay: no frame carried a capture time: is %s a twincam-serve stream?\n",
                     opt.url.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

// RTSP plays at once; a WHEP session is negotiated first. "" or what failed.
std::string Play(GstElement *pipeline, const Options &opt, delay::WhepSession *whep) {
    // WhepSession::Start sets the pipeline playing itself, because the offer is made from the
    // playing webrtcbin.
    if (!Rtsp(opt)) return whep->Start(pipeline, opt.url);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    g_object_set(src, "location", opt.url.c_str(), nullptr);
    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    // 1. Options: a bad one exits 2.
    Options opt;
    if (const std::optional<int> exit = Parse(argc, argv, &opt)) return *exit;

    // 2. The receiving pipeline, its missing parts named.
    gst_init(nullptr, nullptr);
    common::InstallStopHandlers();
    // Every needed element is checked up front, so a missing plugin is named instead of failing
    // inside Launch.
    if (const std::string missing =
            common::MissingElement({Rtsp(opt) ? "rtspsrc" : "webrtcbin", "rtph264depay", "h264parse", "avdec_h264"});
        !missing.empty()) {
        std::fprintf(stderr, "twincam-delay: %s (and gstreamer1.0-libav)\n", missing.c_str());
        return kExitFailure;
    }
    std::string error;
    GstElement *pipeline = common::Launch(Description(opt), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "twincam-delay: %s\n", error.c_str());
        return kExitFailure;
    }

    // 3. Play (a WHEP session negotiated first), and measure until done.
    delay::WhepSession whep;
    error = Play(pipeline, opt, &whep);
    if (!error.empty()) std::fprintf(stderr, "twincam-delay: %s\n", error.c_str());
    const int status = error.empty() ? Measure(pipeline, opt) : kExitFailure;
    // The pipeline stops before the WhepSession goes out of scope, and that object's destructor
    // then sends the DELETE.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return status;
}
