// twincam-serve: the cameras live in a browser (MJPEG, WebRTC), over RTSP,
// to recorders and central servers, and on disk. One channel per camera
// (channel/) owns its source (read, reopened while it is down, "no signal"
// meanwhile) and its encoders, each running only while a front end wants
// it: JPEG for MJPEG and snapshots, one H.264 encoder shared by every H.264
// front end. The front ends (front_ends.h) attach to the channels and never
// reach into them or into each other; access/ says who may come in. One
// reader steps every channel in turn.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "camera_watch.h"
#include "clock_state.h"
#include "front_ends.h"
#include "log.h"
#include "reload.h"
#include "run_control.h"
#include "url_host.h"

using namespace twincam::serve;
using namespace twincam::common;

namespace {

// The certificate and key of --tls-cert and --tls-key, checked; nothing
// without them; false when they do not load.
bool LoadTls(const Options &opt, std::unique_ptr<TlsCredentials> *tls) {
    if (opt.tlsCert.empty()) return true;
    *tls = std::make_unique<TlsCredentials>(opt.tlsCert, opt.tlsKey);
    std::string error;
    if ((*tls)->Load(&error)) return true;
    Log(Level::kError, "%s", error.c_str());
    return false;
}

// Sign-in for the users of --auth-file and --device-users, or nothing to
// serve everyone; false when a file is bad.
bool LoadUsers(const Options &opt, std::unique_ptr<SignIn> *signIn) {
    if (opt.authFile.empty() && opt.deviceUsers.empty()) return true;
    std::string error;
    std::optional<Htpasswd> users;
    if (!opt.authFile.empty() && !(users = Htpasswd::Load(opt.authFile, &error))) {
        Log(Level::kError, "--auth-file %s", error.c_str());
        return false;
    }
    std::optional<DeviceUsers> deviceUsers;
    if (!opt.deviceUsers.empty() && !(deviceUsers = DeviceUsers::Load(opt.deviceUsers, &error))) {
        Log(Level::kError, "--device-users %s", error.c_str());
        return false;
    }
    *signIn = std::make_unique<SignIn>(std::move(users), std::move(deviceUsers));
    return true;
}

// A channel's settings for pictures of width x height, its sub stream's
// subWidth x subHeight; bits: how many cameras' worth of pixels it holds,
// which the default encoder's bitrates scale with.
Channel::Settings ChannelSettings(const Options &opt, int width, int height, int subWidth, int subHeight, int bits) {
    const std::string scale = "videoscale method=nearest-neighbour ! video/x-raw,width=" + std::to_string(subWidth) +
                              ",height=" + std::to_string(subHeight);
    const H264Options main{opt.h264.encoder, opt.h264.bitrateKbps * bits}, sub{opt.h264.encoder, opt.subBitrateKbps * bits};
    return {{opt.fps, opt.width, opt.height, Seconds(opt.reopenMaxSeconds)},
            opt.quality,
            {EncoderFragment(main, opt.fps), opt.fps, width, height},
            {scale + " ! " + EncoderFragment(sub, opt.subFps), opt.subFps, width, height, opt.fps},
            subWidth,
            subHeight};
}

// The stereo channel's, where --stereo asks for one.
std::optional<StereoSettings> Stereo(const Options &opt) {
    const std::optional<StereoLayout> layout = ParseStereoLayout(opt.stereo);
    if (!layout) return std::nullopt;
    return StereoSettings{*layout, ChannelSettings(opt, opt.stereoWidth, opt.stereoHeight, opt.stereoSubWidth,
                                                   opt.stereoSubHeight, 2)};
}

// The addresses to open, as a client elsewhere reaches them: the HTTP
// side's, each front end's, then each channel's.
void Announce(const Options &opt, const FrontEnds &ends, bool signIn) {
    const Reachable at{"http" + std::string(opt.tlsCert.empty() ? "" : "s") + "://" + UrlHost(opt.host) + ":" +
                       std::to_string(ends.http->port())};
    std::vector<std::string> lines = {at.web + "/"};
    for (const FrontEnd *end : ends.All()) end->Announce(at, &lines);
    std::vector<int> ids = opt.cameras;
    if (opt.stereo != "off") ids.push_back(kStereoId);
    for (int id : ids) {
        const std::string name = ChannelName(id);
        std::string line = ChannelTitle(id) + ": MJPEG " + at.web + "/stream/" + name + ", snapshot " + at.web +
                           "/snapshot/" + name + ".jpg";
        for (const FrontEnd *end : ends.All()) line += end->Addresses(at, name);
        lines.push_back(line);
    }
    for (const std::string &line : lines) std::printf("twincam-serve: %s\n", line.c_str());
    std::fflush(stdout);
    if (!ends.http->loopback() && !signIn) {
        Log(Level::kWarning, "listening on %s without --auth-file: anyone who can reach this "
            "address sees the cameras",
            opt.host.c_str());
    }
    if (ends.onvif != nullptr && signIn && opt.deviceUsers.empty()) {
        Log(Level::kWarning, "ONVIF tells only the time with --auth-file alone: recorders sign in with "
            "--device-users (user:password lines, chmod 600)");
    }
    if (!ends.http->loopback() && signIn && opt.tlsCert.empty()) {
        Log(Level::kWarning, "listening on %s with --auth-file but without TLS: passwords cross "
            "the network in the clear; give --tls-cert and --tls-key",
            opt.host.c_str());
    }
}

// The longest a stop takes from SIGTERM, front ends first, then the reader.
constexpr auto kFrontEndsStop = std::chrono::seconds(3);
constexpr auto kWholeStop = std::chrono::milliseconds(4500);

// Whatever hangs at the stop is named, and the server leaves at once.
[[noreturn]] void Abandon(const std::string &why) {
    Log(Level::kError, "%s; exiting without closing the cameras", why.c_str());
    FlushLog(true);
    std::fflush(nullptr);
    _exit(kExitFailure);
}

// Reads until Ctrl-C or SIGTERM; then the front ends, then the reader, all
// within a few seconds. A front end that does not stop, or a reader wedged
// inside a library call (the cameras cannot be closed while it holds the
// library), is named, and the server leaves at once.
void Serve(const Options &opt, Channels &channels, FrontEnds &ends, Reloader &reloader) {
    channels.StartReader();
    const Clock::duration stuckLimit =
        std::max<Clock::duration>(std::chrono::seconds(2), std::chrono::milliseconds(10000 / opt.fps));
    ServiceNotifier notifier(channels, stuckLimit, ends.Probes());
    notifier.Ready();
    ClockWatch clock;
    for (int tick = 0; !g_stop.load(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reloader.Poll();
        if (tick % 20 == 0) FlushLog();
        if (tick % 100 == 0) clock.Poll();
    }
    const Clock::time_point stopAt = Clock::now();
    notifier.Stopping();
    if (const std::string hung = ends.StopBy(stopAt + kFrontEndsStop); !hung.empty()) {
        Abandon("the " + hung + " front end did not stop within " + std::to_string(kFrontEndsStop.count()) + " s");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopAt + kWholeStop - Clock::now());
    if (channels.StopReading(std::max(left, std::chrono::milliseconds(500)))) return;
    Clock::duration stuckFor{};
    const int stuck = channels.Stuck(Clock::duration::zero(), &stuckFor);
    char why[120];
    std::snprintf(why, sizeof why, "camera %d has been stuck inside a library call for %.1f s", stuck,
                  std::chrono::duration<double>(stuckFor).count());
    Abandon(why);
}

}  // namespace

int main(int argc, char **argv) {
    // 1. Options (from the command line and its options file), the users
    // who may sign in, the certificate: whatever is wrong exits 2.
    Options opt;
    opt.frontEnds = FrontEndOptionsList();
    if (const std::optional<int> exit = ParseOptions(argc, argv, &opt)) return *exit;
    SetLogLevel(ParseLevel(opt.logLevel).value_or(Level::kInfo));
    std::unique_ptr<SignIn> signIn;
    if (!LoadUsers(opt, &signIn)) return kExitUsage;
    std::unique_ptr<TlsCredentials> tls;
    if (!LoadTls(opt, &tls)) return kExitUsage;

    // 2. Ctrl-C and SIGTERM shut down cleanly, SIGHUP reloads; GLib's and
    // GStreamer's messages share the log's limit; standard output goes out
    // a line at a time, so that the library's report lines arrive when they
    // happen under a service manager too (a pipe is fully buffered).
    InstallStopHandlers();
    Reloader::Catch();
    RouteGLibMessages();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // 3. A channel per camera; a camera that is not there is served all the same.
    Channels channels(opt.cameras, ChannelSettings(opt, opt.width, opt.height, opt.subWidth, opt.subHeight, 1),
                      Stereo(opt));
    channels.Start();
    // The one model of events, told by the channels when a camera goes down or comes back.
    EventBus events(opt.cameras);
    CameraWatch cameraWatch(channels, events);

    // 4. The front ends (front_ends.h), within the limits.
    LiveLimits limits(opt.limits);
    Served served(channels, opt.limits.maxClients);
    ServeFigures(served, signIn.get(), opt.frontEnds, &events);
    FrontEnds ends;
    if (std::string error; !ends.Start(opt, channels, events, served, {&limits, signIn.get(), tls.get()}, &error)) {
        Log(Level::kError, "%s", error.c_str());
        ends.Stop();
        return kExitFailure;
    }
    Announce(opt, ends, signIn != nullptr);

    // 5. Read and serve until asked to stop, reloading on SIGHUP; the
    // service manager hears how it goes.
    Reloader reloader(argc, argv, opt,
                      {&limits, &served.viewers, signIn.get(), tls.get(),
                       [&ends](const Options &next) { ends.Reload(next); }});
    Serve(opt, channels, ends, reloader);

    // 6. The events, the encoders, then the cameras.
    cameraWatch.Stop();
    events.End();
    const bool closed = channels.Stop();
    FlushLog(true);
    std::printf("twincam-serve: stopped\n");
    return closed ? kExitOk : kExitFailure;
}
