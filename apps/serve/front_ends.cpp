/*
 * Builds, wires and stops the server's front ends. Start goes in a fixed order: it makes the
 * recordings store, then each option-driven front end, RTSP, the HTTP server, and the ONVIF event
 * service and device. It adds every route before HTTP listens, and starts discovery last, since
 * each later step needs an earlier one's object or port. All and InStopOrder collect whichever
 * members are non-null, for routes, printing and stopping. StopBy runs each stop as a step against
 * a deadline. ServeFigures builds one figure table, shared by the /stats and /metrics closures
 * that it installs on served.
 */
#include "front_ends.h"

#include <cstdlib>
#include <thread>

#include "device_identity.h"
#include "event_stream.h"
#include "figures.h"
#include "hook_options.h"
#include "log.h"
#include "motion_options.h"
#include "mqtt_options.h"
#include "event_service.h"
#include "onvif_options.h"
#include "onvif_route.h"
#include "process.h"
#include "playback_options.h"
#include "push_options.h"
#include "record_options.h"
#include "recorder_figures.h"
#include "rtsp_options.h"
#include "stop_within.h"
#include "stored_events.h"
#include "webrtc_options.h"

namespace twincam::serve {
namespace {

// Where a front end is off or not built, its paths say so.
HttpRoute Absent(std::string prefix, std::string why) {
    // The text is captured by value, so it outlives the call. Every request under the prefix gets
    // a 404 that carries it.
    return {std::move(prefix), [why](const Request &) { return TextReply(404, why); }, true};
}

// Gives one camera entry per id in opt.cameras, each with a main and a sub stream: width, height,
// fps, bitrate in kbps, then fps again. The serial and uuid come from MachineIdentity.
OnvifDevice::Settings OnvifSettings(const Options &opt, SignIn *signIn) {
    const DeviceIdentity identity = MachineIdentity();
    OnvifDevice::Settings settings{{}, TWINCAM_VERSION, identity.serial, identity.uuid, signIn};
    for (int camera : opt.cameras) {
        settings.cameras.push_back({camera,
                                    {opt.width, opt.height, opt.fps, opt.h264.bitrateKbps, opt.fps},
                                    {opt.subWidth, opt.subHeight, opt.subFps, opt.subBitrateKbps, opt.subFps}});
    }
    // The stereo channel is a video source of its own, at twice a camera's bits.
    if (opt.stereo != "off") {
        // Any stereo setting other than "off" adds this entry. For example, with --h264 bitrate
        // 4000 kbps the stereo main stream is announced at 8000.
        settings.cameras.push_back({kStereoId,
                                    {opt.stereoWidth, opt.stereoHeight, opt.fps, 2 * opt.h264.bitrateKbps, opt.fps},
                                    {opt.stereoSubWidth, opt.stereoSubHeight, opt.subFps, 2 * opt.subBitrateKbps, opt.subFps}});
    }
    return settings;
}

// recordings is nullptr when the server is not recording; it is passed through as it stands.
RtspService::Settings RtspSettings(const Options &opt, const RtspOptions &rtsp, const Access &access,
                                   const Recordings *recordings) {
    return {rtsp.host, rtsp.port, common::EncoderFragment(opt.h264, opt.fps), access.limits, access.signIn, access.tls,
            recordings};
}

}  // namespace

std::vector<std::shared_ptr<FrontEndOptions>> FrontEndOptionsList() {
    return {std::make_shared<RtspOptions>(),  std::make_shared<WebRtcOptions>(), std::make_shared<RecordOptions>(),
            std::make_shared<PushOptions>(),  std::make_shared<OnvifOptions>(),  std::make_shared<MotionOptions>(),
            std::make_shared<HookOptions>(),  std::make_shared<EventsOptions>(), std::make_shared<MqttOptions>(),
            std::make_shared<PlaybackOptions>()};
}

// Failure is read from *error, so *error must come in empty. On an early false return, whatever
// was already started stays in the members, where Stop and StopBy still reach it.
bool FrontEnds::Start(const Options &opt, Channels &channels, EventBus &events, Served &served, const Access &access,
                      std::string *error) {
    const RecordOptions *recordOptions = opt.FrontEnd<RecordOptions>();
    // Recordings are made only for a non-empty --record directory, for every channel's id, stereo
    // included. They are made before the loop so that context.recordings can point at them.
    if (recordOptions != nullptr && !recordOptions->dir.empty()) {
        std::vector<int> ids;
        for (Channel *c : channels.all()) ids.push_back(c->id());
        recordings = std::make_unique<Recordings>(recordOptions->dir, ids);
    }
    FrontEndContext context{channels, opt.host, common::EncoderFragment(opt.h264, opt.fps), opt.fps, opt.subFps};
    context.bitrateKbps = opt.h264.bitrateKbps;
    context.reopenMaxSeconds = opt.reopenMaxSeconds;
    context.events = &events;
    context.recordings = recordings.get();
    // started gets exactly one entry per opt.frontEnds part, nullptr for a part that is off.
    // Reload relies on that index pairing.
    for (const auto &part : opt.frontEnds) {
        started.push_back(part->Start(context, error));
        if (!error->empty()) return false;
    }
    const RtspOptions *rtspOptions = opt.FrontEnd<RtspOptions>();
    if (rtspOptions != nullptr && rtspOptions->on) {
        // A failure here shows only in *error, which the next check reads.
        rtsp = StartRtsp(channels, RtspSettings(opt, *rtspOptions, access, recordings.get()), error);
    }
    if (!error->empty()) return false;
    // HTTP is created here but started only after AddRoutes. OnvifRoute and discovery read its
    // port from this object.
    http = std::make_unique<HttpServer>(served, *access.limits, access.signIn, access.tls);
    const OnvifOptions *onvifOptions = opt.FrontEnd<OnvifOptions>();
    if (onvifOptions != nullptr && onvifOptions->on) {
        // The event service is made first, so that the device settings can point at it.
        onvifEvents = MakeOnvifEvents(events, opt.cameras, onvifOptions->subscriptions);
        OnvifDevice::Settings settings = OnvifSettings(opt, access.signIn);
        settings.events = onvifEvents.get();
        if (recordings != nullptr) {
            settings.recorded = recordings->cameras();
            // Captures channels by reference, so Channels must outlive the device. An unknown id
            // reports not recording.
            settings.recordingNow = [&channels](int id) {
                Channel *channel = channels.Find(id);
                return channel != nullptr && FiguresOr<RecorderFigures>(*channel).on;
            };
            // Holds a raw pointer to the Recordings object that this FrontEnds owns.
            settings.recordedRange = [r = recordings.get()](int id, auto *first, auto *last) { return r->Range(id, first, last); };
            // The path is worked out once. Each query reads at most `most` stored events between
            // from and to, and keeps only their Event part.
            settings.recordedEvents = [path = StoredEventsPath(recordings->dir())](auto from, auto to, size_t most) {
                std::vector<Event> events;
                for (StoredEvent &stored : ReadStoredEvents(path, -1, from, to, most)) events.push_back(std::move(stored.event));
                return events;
            };
        }
        onvif = MakeOnvifDevice(std::move(settings));
    }
    // Routes go in before http->Start, so the first accepted request already finds them.
    AddRoutes(served, access.tls != nullptr);
    if (!http->Start(opt.host, opt.port, error)) return false;
    // Runs after HTTP has started, so the port it announces is read from the listening server.
    if (onvif != nullptr && onvifOptions->discovery) {
        discovery = StartDiscovery(
            {opt.host, http->port(), access.tls != nullptr, onvif->uuid(), OnvifOptions::kDiscoveryPort});
    }
    return true;
}

// Front ends' own routes come first. The ONVIF route reads the HTTP port on each request and gets
// 0 for RTSP when RTSP is off. The four Absent routes are always pushed, last.
void FrontEnds::AddRoutes(Served &served, bool tls) {
    for (FrontEnd *end : All()) end->AddRoutes(served);
    if (onvif != nullptr) {
        served.routes.push_back(OnvifRoute(*onvif, [http = http.get()] { return http->port(); },
                                           rtsp != nullptr ? rtsp->port() : 0, tls));
    }
    served.routes.push_back(Absent("/whep/", "no WebRTC here: the server runs with --webrtc off or without it\n"));
    served.routes.push_back(Absent("/onvif/", "no ONVIF here: the server runs with --onvif off or without it\n"));
    served.routes.push_back(Absent("/recordings", "not recording: start the server with --record DIR\n"));
    served.routes.push_back(Absent("/playback", "nothing to play back: start the server with --record DIR\n"));
}

// Order: HTTP, RTSP, the started parts in option order, the ONVIF events, then discovery. The
// ONVIF device is not a listed front end.
std::vector<FrontEnd *> FrontEnds::All() const {
    std::vector<FrontEnd *> ends;
    for (FrontEnd *end : {static_cast<FrontEnd *>(http.get()), static_cast<FrontEnd *>(rtsp.get())}) {
        if (end != nullptr) ends.push_back(end);
    }
    for (const auto &end : started) {
        if (end != nullptr) ends.push_back(end.get());
    }
    if (onvifEvents != nullptr) ends.push_back(onvifEvents.get());
    if (discovery != nullptr) ends.push_back(discovery.get());
    return ends;
}

std::vector<FrontEnd *> FrontEnds::InStopOrder() const {
    std::vector<FrontEnd *> ends;
    if (discovery != nullptr) ends.push_back(discovery.get());
    for (const auto &end : started) {
        if (end != nullptr) ends.push_back(end.get());
    }
    // Its waiting pulls answered before HTTP stops.
    if (onvifEvents != nullptr) ends.push_back(onvifEvents.get());
    // HTTP and RTSP go last, since the front ends before them answer through these two.
    for (FrontEnd *end : {static_cast<FrontEnd *>(http.get()), static_cast<FrontEnd *>(rtsp.get())}) {
        if (end != nullptr) ends.push_back(end);
    }
    return ends;
}

// Stops each in turn with no deadline; a stop that hangs blocks here.
void FrontEnds::Stop() {
    for (FrontEnd *end : InStopOrder()) end->Stop();
}

// TWINCAM_SERVE_TEST_HANG_STOP names a front end whose stop never returns,
// so that the tests can see the deadline hold.
std::string FrontEnds::StopBy(common::Clock::time_point deadline) {
    // Read on every call, so a test can set it just before stopping.
    const char *hang = std::getenv("TWINCAM_SERVE_TEST_HANG_STOP");
    std::vector<Step> steps;
    for (FrontEnd *end : InStopOrder()) {
        // A front end whose name equals the variable sleeps forever before its Stop, so RunWithin
        // must give up on it at the deadline.
        const bool hangs = hang != nullptr && std::string(hang) == end->name();
        steps.push_back({end->name(), [end, hangs] {
                             while (hangs) std::this_thread::sleep_for(std::chrono::hours(1));
                             end->Stop();
                         }});
    }
    return RunWithin(std::move(steps), deadline);
}

// Pairs by index and stops at the shorter list, so next must list the same parts in the same
// order. A part that was off at start (nullptr) stays off.
void FrontEnds::Reload(const Options &next) {
    for (size_t i = 0; i < started.size() && i < next.frontEnds.size(); ++i) {
        if (started[i] != nullptr) started[i]->Reload(*next.frontEnds[i]);
    }
}

// Dereferences http unconditionally, so this must be called only after Start has created it. RTSP
// is probed only when it runs, and each probe waits at most one second.
std::vector<ServiceNotifier::Probe> FrontEnds::Probes() const {
    std::vector<ServiceNotifier::Probe> probes = {
        {"the HTTP side", [this] { return http->Answers(std::chrono::seconds(1)); }}};
    if (rtsp != nullptr) probes.push_back({"RTSP", [this] { return rtsp->Answers(std::chrono::seconds(1)); }});
    return probes;
}

void ServeFigures(Served &served, const SignIn *signIn, const std::vector<std::shared_ptr<FrontEndOptions>> &parts,
                  const EventBus *events) {
    // To the second, as a scraper reads it (the server starts at once).
    const double started = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(common::WallClock::now().time_since_epoch()).count());
    // Recomputed on every scrape. served is captured by reference and must outlive both closures.
    const auto process = [&served, signIn, started] {
        return ProcessFigures{served.viewers.taken(), served.connections.load(), common::ThreadCount(),
                              common::ResidentKiB(), common::LiveBuffers(),
                              signIn != nullptr ? signIn->failures() : 0, signIn != nullptr ? signIn->throttled() : 0,
                              LogSuppressed(), common::CpuSeconds(), started, served.Answers("/onvif/device_service"),
                              ReadClockState()};
    };
    // Built once. Every part adds its rows, whether or not it runs.
    auto table = std::make_shared<FigureTable>();  // every front end's rows, whether it runs or not
    for (const auto &part : parts) part->AddFigures(*table);
    if (events != nullptr) {
        table->AddFamilies([events](std::string &out, const std::vector<Channel *> &) { events->AddMetrics(out); });
        // For the page's first look; /events tells each change as it comes.
        table->Add({"motion", FigureKind::kFlag, nullptr, nullptr, nullptr, [events](Channel &channel) {
                        // Takes a fresh snapshot per call. A channel missing from the states reads
                        // 0.
                        const ChannelStates states = events->States();
                        const auto state = states.find(channel.id());
                        return state != states.end() && state->second.motion ? 1.0 : 0.0;
                    }});
    }
    // Converted to a pointer-to-const, so both closures share one read-only table.
    served.stats = [&served, process, table = std::shared_ptr<const FigureTable>(table)] { return FiguresJson(served.channels, *table, process()); };
    served.metrics = [&served, process, table = std::shared_ptr<const FigureTable>(table)] { return MetricsText(served.channels, *table, process()); };
}

}  // namespace twincam::serve
