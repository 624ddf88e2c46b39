// Replay (ver10): where each recording replays, over RTSP (or RTSP tunnelled
// through HTTP, at the same address): rtsp://HOST:PORT/replay/<recording>.
// The RTSP front end serves it (Range: clock=, Rate-Control, the replay
// header extension); the session timeout is the RTSP server's.
#include "channel_names.h"
#include "onvif_ops.h"

namespace twincam::serve {
namespace {

constexpr int kSessionTimeout = 60;  // seconds, as the RTSP server keeps a session without a word

std::string ReplayUri(const OnvifCall &call, SoapFault *fault) {
    const int channel = RecordingOf(call, call.Value("RecordingToken"), fault);
    if (channel < 0) return "";
    const std::string stream = call.Value("Stream"), protocol = call.Value("Protocol");
    if (call.reached.rtspPort == 0 || stream == "RTP-Multicast" || (protocol != "RTSP" && protocol != "HTTP")) {
        *fault = {400, {"ter:InvalidArgVal", "ter:InvalidStreamSetup"},
                  call.reached.rtspPort == 0 ? "replay needs RTSP: the server runs with --rtsp off"
                                             : "replay is RTP unicast over RTSP (or RTSP over HTTP)"};
        return "";
    }
    return Element("trp:GetReplayUriResponse", TextElement("trp:Uri", call.Rtsp() + "/replay/" + ChannelName(channel)));
}

std::string Configuration(const OnvifCall &, SoapFault *) {
    return Element("trp:GetReplayConfigurationResponse",
                   Element("trp:Configuration", TextElement("tt:SessionTimeout", "PT" + std::to_string(kSessionTimeout) + "S")));
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("trp:GetServiceCapabilitiesResponse", ReplayCapabilities("trp"));
}

}  // namespace

std::string ReplayCapabilities(const char *prefix) {
    const std::string timeout = std::to_string(kSessionTimeout);
    return "<" + std::string(prefix) + ":Capabilities ReversePlayback=\"false\" SessionTimeoutRange=\"" + timeout + " " +
           timeout + "\" RTP_RTSP_TCP=\"true\"/>";
}

const std::vector<OnvifOp> &ReplayOps() {
    static const std::vector<OnvifOp> ops = {
        {"GetReplayUri", ReplayUri},
        {"GetReplayConfiguration", Configuration},
        {"GetServiceCapabilities", ServiceCapabilities},
    };
    return ops;
}

}  // namespace twincam::serve
