#include "front_ends.h"

#include <cstdlib>
#include <thread>

#include "device_identity.h"
#include "figures.h"
#include "log.h"
#include "process.h"
#include "stop_within.h"

namespace twincam::serve {
namespace {

// WHEP's routes answer offers with what WebRTC makes of them.
Whep WhepOf(WebRtcService *webrtc) {
    Whep whep;
    whep.offer = [webrtc](Channel *channel, std::string sdp, ClientSlot slot, Whep::Answered answered) {
        webrtc->Offer(channel, std::move(sdp), std::move(slot), [answered = std::move(answered)](OfferAnswer answer) {
            if (answer.status != 201) return answered(TextReply(answer.status, answer.why + "\n"));
            answered(Reply{201, "application/sdp", std::move(answer.sdp),
                           {{"Location", answer.location}, {"Cache-Control", "no-store"}}});
        });
    };
    whep.end = [webrtc](int camera, std::string_view session) { return webrtc->End(camera, session); };
    return whep;
}

// ONVIF's SOAP answered by the device, its URIs naming the address the client reached.
std::function<Reply(const Request &)> OnvifOf(const OnvifDevice *device, const HttpServer *http, int rtspPort, bool tls) {
    return [=](const Request &request) {
        const OnvifDevice::Answer answer = device->Handle(
            request.body, {std::string(request.local), http->port(), rtspPort, tls, std::string(request.remote)});
        return Reply{answer.status, std::string(OnvifDevice::kType), answer.body, {{"Cache-Control", "no-store"}}};
    };
}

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
        served.recordings = &recorder->recordings();
    }
    if (!opt.pushTargets.empty()) {
        push = StartPushes(channels, {opt.pushTargets, opt.reopenMaxSeconds, opt.fps, opt.subFps}, error);
        if (push == nullptr) return false;
    }
    if (opt.webrtcOn) webrtc = StartWebRtc(channels, {opt.host, opt.stun, opt.webrtcMinPort, opt.webrtcMaxPort});
    if (webrtc != nullptr) served.whep = WhepOf(webrtc.get());
    if (opt.rtspOn) rtsp = StartRtsp(channels, RtspSettings(opt, access), error);
    if (!error->empty()) return false;
    http = std::make_unique<HttpServer>(served, *access.limits, access.signIn, access.tls);
    if (opt.onvifOn) onvif = MakeOnvifDevice(OnvifSettings(opt, access.signIn));
    if (onvif != nullptr) {
        served.onvif = OnvifOf(onvif.get(), http.get(), rtsp != nullptr ? rtsp->port() : 0, access.tls != nullptr);
    }
    if (!http->Start(opt.host, opt.port, error)) return false;
    if (onvif != nullptr && opt.discoveryOn) {
        discovery = StartDiscovery({opt.host, http->port(), access.tls != nullptr, onvif->uuid(), opt.discoveryPort});
    }
    return true;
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

void ServeFigures(Served &served, const SignIn *signIn) {
    // To the second, as a scraper reads it (the server starts at once).
    const double started = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(common::WallClock::now().time_since_epoch()).count());
    const auto process = [&served, signIn, started] {
        return ProcessFigures{served.clients.taken(), served.connections.load(), common::ThreadCount(),
                              common::ResidentKiB(), common::LiveBuffers(),
                              signIn != nullptr ? signIn->failures() : 0, signIn != nullptr ? signIn->throttled() : 0,
                              LogSuppressed(), common::CpuSeconds(), started, static_cast<bool>(served.onvif)};
    };
    served.stats = [&served, process] { return FiguresJson(GatherFigures(served.channels), process()); };
    served.metrics = [&served, process] { return MetricsText(GatherFigures(served.channels), process()); };
}

}  // namespace twincam::serve
