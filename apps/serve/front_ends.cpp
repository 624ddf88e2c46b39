#include "front_ends.h"

#include <cstdlib>
#include <thread>

#include "device_identity.h"
#include "onvif_route.h"
#include "push_figures.h"
#include "recorder_figures.h"
#include "rtsp_figures.h"
#include "webrtc_figures.h"
#include "figures.h"
#include "log.h"
#include "process.h"
#include "stop_within.h"

namespace twincam::serve {
namespace {

// Where a front end is off or not built, its paths say so.
HttpRoute Absent(std::string prefix, std::string why) { return {std::move(prefix), [why](const Request &) { return TextReply(404, why); }, true}; }

OnvifDevice::Settings OnvifSettings(const Options &opt, SignIn *signIn) {
    const DeviceIdentity identity = MachineIdentity();
    OnvifDevice::Settings settings{{}, TWINCAM_VERSION, identity.serial, identity.uuid, signIn};
    for (int camera : opt.cameras) {
        settings.cameras.push_back({camera,
                                    {opt.width, opt.height, opt.fps, opt.h264.bitrateKbps, opt.fps},
                                    {opt.subWidth, opt.subHeight, opt.subFps, opt.subBitrateKbps, opt.subFps}});
    }
    return settings;
}

RecorderService::Settings RecorderSettings(const Options &opt) {
    return {opt.recordDir, common::EncoderFragment(opt.h264, opt.fps), opt.recordSegmentSeconds,
            opt.recordMaxAgeSeconds, opt.recordMaxBytesValue};
}

RtspService::Settings RtspSettings(const Options &opt, const Access &access) {
    return {opt.rtspHost, opt.rtspPort, common::EncoderFragment(opt.h264, opt.fps), access.limits, access.signIn,
            access.tls};
}

}  // namespace

bool FrontEnds::Start(const Options &opt, Channels &channels, Served &served, const Access &access,
                      std::string *error) {
    if (!opt.recordDir.empty()) {
        recorder = StartRecorder(channels, RecorderSettings(opt), error);
        if (recorder == nullptr) return false;
    }
    if (!opt.pushTargets.empty()) {
        push = StartPushes(channels, {opt.pushTargets, opt.reopenMaxSeconds, opt.fps, opt.subFps}, error);
        if (push == nullptr) return false;
    }
    if (opt.webrtcOn) webrtc = StartWebRtc(channels, {opt.host, opt.stun, opt.webrtcMinPort, opt.webrtcMaxPort});
    if (opt.rtspOn) rtsp = StartRtsp(channels, RtspSettings(opt, access), error);
    if (!error->empty()) return false;
    http = std::make_unique<HttpServer>(served, *access.limits, access.signIn, access.tls);
    if (opt.onvifOn) onvif = MakeOnvifDevice(OnvifSettings(opt, access.signIn));
    AddRoutes(served, access.tls != nullptr);
    if (!http->Start(opt.host, opt.port, error)) return false;
    if (onvif != nullptr && opt.discoveryOn) {
        discovery = StartDiscovery({opt.host, http->port(), access.tls != nullptr, onvif->uuid(), opt.discoveryPort});
    }
    return true;
}

void FrontEnds::AddRoutes(Served &served, bool tls) {
    for (FrontEnd *end : All()) end->AddRoutes(served);
    if (onvif != nullptr) {
        served.routes.push_back(OnvifRoute(*onvif, [http = http.get()] { return http->port(); },
                                           rtsp != nullptr ? rtsp->port() : 0, tls));
    }
    served.routes.push_back(Absent("/whep/", "no WebRTC here: the server runs with --webrtc off or without it\n"));
    served.routes.push_back(Absent("/onvif/", "no ONVIF here: the server runs with --onvif off or without it\n"));
    served.routes.push_back(Absent("/recordings", "not recording: start the server with --record DIR\n"));
}

std::vector<FrontEnd *> FrontEnds::All() const {
    std::vector<FrontEnd *> ends;
    for (FrontEnd *end : {static_cast<FrontEnd *>(http.get()), static_cast<FrontEnd *>(rtsp.get()),
                          static_cast<FrontEnd *>(webrtc.get()), static_cast<FrontEnd *>(recorder.get()),
                          static_cast<FrontEnd *>(push.get()), static_cast<FrontEnd *>(discovery.get())}) {
        if (end != nullptr) ends.push_back(end);
    }
    return ends;
}

std::vector<FrontEnd *> FrontEnds::InStopOrder() const {
    std::vector<FrontEnd *> ends;
    for (FrontEnd *end : {static_cast<FrontEnd *>(discovery.get()), static_cast<FrontEnd *>(webrtc.get()),
                          static_cast<FrontEnd *>(http.get()),
                          static_cast<FrontEnd *>(rtsp.get()), static_cast<FrontEnd *>(push.get()),
                          static_cast<FrontEnd *>(recorder.get())}) {
        if (end != nullptr) ends.push_back(end);
    }
    return ends;
}

void FrontEnds::Stop() {
    for (FrontEnd *end : InStopOrder()) end->Stop();
}

// TWINCAM_SERVE_TEST_HANG_STOP names a front end whose stop never returns,
// so that the tests can see the deadline hold.
std::string FrontEnds::StopBy(common::Clock::time_point deadline) {
    const char *hang = std::getenv("TWINCAM_SERVE_TEST_HANG_STOP");
    std::vector<Step> steps;
    for (FrontEnd *end : InStopOrder()) {
        const bool hangs = hang != nullptr && std::string(hang) == end->name();
        steps.push_back({end->name(), [end, hangs] {
                             while (hangs) std::this_thread::sleep_for(std::chrono::hours(1));
                             end->Stop();
                         }});
    }
    return RunWithin(std::move(steps), deadline);
}

std::vector<ServiceNotifier::Probe> FrontEnds::Probes() const {
    std::vector<ServiceNotifier::Probe> probes = {
        {"the HTTP side", [this] { return http->Answers(std::chrono::seconds(1)); }}};
    if (rtsp != nullptr) probes.push_back({"RTSP", [this] { return rtsp->Answers(std::chrono::seconds(1)); }});
    return probes;
}

// Every front end's rows of figures, whether it runs or not.
std::shared_ptr<const FigureTable> FrontEndFigures() {
    auto table = std::make_shared<FigureTable>();
    AddRtspFigures(*table);
    AddWebRtcFigures(*table);
    AddRecorderFigures(*table);
    AddPushFigures(*table);
    return table;
}

void ServeFigures(Served &served, const SignIn *signIn) {
    // To the second, as a scraper reads it (the server starts at once).
    const double started = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(common::WallClock::now().time_since_epoch()).count());
    const auto process = [&served, signIn, started] {
        return ProcessFigures{served.clients.taken(), served.connections.load(), common::ThreadCount(),
                              common::ResidentKiB(), common::LiveBuffers(),
                              signIn != nullptr ? signIn->failures() : 0, signIn != nullptr ? signIn->throttled() : 0,
                              LogSuppressed(), common::CpuSeconds(), started, served.Answers("/onvif/device_service")};
    };
    const std::shared_ptr<const FigureTable> table = FrontEndFigures();
    served.stats = [&served, process, table] { return FiguresJson(served.channels, *table, process()); };
    served.metrics = [&served, process, table] { return MetricsText(served.channels, *table, process()); };
}

}  // namespace twincam::serve
