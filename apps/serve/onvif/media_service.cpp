// Media (ver10): every served camera, and the stereo channel where served,
// is a video source with two profiles, its main stream and its sub stream,
// fixed as the options made them.
#include <optional>

#include "channel_names.h"
#include "onvif_ops.h"

namespace twincam::serve {
namespace {

using Camera = OnvifDevice::Camera;
using Stream = OnvifDevice::Stream;

std::string Cam(const Camera &c) { return ChannelName(c.id); }
std::string ProfileToken(const Camera &c, bool sub) { return Cam(c) + (sub ? "_sub" : "_main"); }
std::string EncoderToken(const Camera &c, bool sub) { return ProfileToken(c, sub) + "_h264"; }

std::string Size(const Stream &s) { return TextElement("tt:Width", s.width) + TextElement("tt:Height", s.height); }

std::string SourceConfiguration(const char *tag, const Camera &c) {
    return Element(std::string(tag) + " token=\"" + Cam(c) + "_source\"",
                   TextElement("tt:Name", ChannelTitle(c.id)) + TextElement("tt:UseCount", 2) +
                       TextElement("tt:SourceToken", Cam(c)) +
                       "<tt:Bounds x=\"0\" y=\"0\" width=\"" + std::to_string(c.main.width) + "\" height=\"" +
                       std::to_string(c.main.height) + "\"/>");
}

std::string EncoderConfiguration(const char *tag, const Camera &c, bool sub) {
    const Stream &s = sub ? c.sub : c.main;
    return Element(std::string(tag) + " token=\"" + EncoderToken(c, sub) + "\"",
                   TextElement("tt:Name", ChannelTitle(c.id) + (sub ? " sub" : " main") + " H.264") +
                       TextElement("tt:UseCount", 1) + TextElement("tt:Encoding", "H264") + Element("tt:Resolution", Size(s)) +
                       TextElement("tt:Quality", 5) +
                       Element("tt:RateControl", TextElement("tt:FrameRateLimit", s.fps) + TextElement("tt:EncodingInterval", 1) +
                                                     TextElement("tt:BitrateLimit", s.bitrateKbps)) +
                       Element("tt:H264", TextElement("tt:GovLength", s.govLength) + TextElement("tt:H264Profile", "Baseline")) +
                       TextElement("tt:SessionTimeout", "PT60S"));
}

std::string Profile(const char *tag, const Camera &c, bool sub) {
    return Element(std::string(tag) + " token=\"" + ProfileToken(c, sub) + "\" fixed=\"true\"",
                   TextElement("tt:Name", ChannelTitle(c.id) + (sub ? " sub" : " main")) +
                       SourceConfiguration("tt:VideoSourceConfiguration", c) +
                       EncoderConfiguration("tt:VideoEncoderConfiguration", c, sub));
}

// The camera and stream a token names (a profile's, or its encoder configuration's); nothing for another.
std::optional<std::pair<const Camera *, bool>> Find(const OnvifCall &call, const std::string &token, bool encoder) {
    for (const Camera &c : call.settings.cameras) {
        for (const bool sub : {false, true}) {
            if (token == (encoder ? EncoderToken(c, sub) : ProfileToken(c, sub))) return std::pair{&c, sub};
        }
    }
    return std::nullopt;
}

std::string NoSuch(SoapFault *fault, const char *subcode, const std::string &what) {
    *fault = {400, {"ter:InvalidArgVal", subcode}, "no such " + what};
    return "";
}

std::string Profiles(const OnvifCall &call, SoapFault *) {
    std::string profiles;
    for (const Camera &c : call.settings.cameras) profiles += Profile("trt:Profiles", c, false) + Profile("trt:Profiles", c, true);
    return Element("trt:GetProfilesResponse", profiles);
}

std::string OneProfile(const OnvifCall &call, SoapFault *fault) {
    const auto found = Find(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    return Element("trt:GetProfileResponse", Profile("trt:Profile", *found->first, found->second));
}

std::string VideoSources(const OnvifCall &call, SoapFault *) {
    std::string sources;
    for (const Camera &c : call.settings.cameras) {
        sources += Element("trt:VideoSources token=\"" + Cam(c) + "\"",
                           TextElement("tt:Framerate", c.main.fps) + Element("tt:Resolution", Size(c.main)));
    }
    return Element("trt:GetVideoSourcesResponse", sources);
}

std::string SourceConfigurations(const OnvifCall &call, SoapFault *) {
    std::string all;
    for (const Camera &c : call.settings.cameras) all += SourceConfiguration("trt:Configurations", c);
    return Element("trt:GetVideoSourceConfigurationsResponse", all);
}

std::string OneSourceConfiguration(const OnvifCall &call, SoapFault *fault) {
    for (const Camera &c : call.settings.cameras) {
        if (call.Value("ConfigurationToken") == Cam(c) + "_source") {
            return Element("trt:GetVideoSourceConfigurationResponse", SourceConfiguration("trt:Configuration", c));
        }
    }
    return NoSuch(fault, "ter:NoConfig", "video source configuration: '" + call.Value("ConfigurationToken") + "'");
}

std::string EncoderConfigurations(const OnvifCall &call, SoapFault *) {
    std::string all;
    for (const Camera &c : call.settings.cameras) {
        all += EncoderConfiguration("trt:Configurations", c, false) + EncoderConfiguration("trt:Configurations", c, true);
    }
    return Element("trt:GetVideoEncoderConfigurationsResponse", all);
}

std::string OneEncoderConfiguration(const OnvifCall &call, SoapFault *fault) {
    const auto found = Find(call, call.Value("ConfigurationToken"), true);
    if (!found) return NoSuch(fault, "ter:NoConfig", "video encoder configuration: '" + call.Value("ConfigurationToken") + "'");
    return Element("trt:GetVideoEncoderConfigurationResponse",
                   EncoderConfiguration("trt:Configuration", *found->first, found->second));
}

// What an encoder configuration can be: what it is, as nothing here is set.
std::string EncoderOptions(const OnvifCall &call, SoapFault *fault) {
    std::optional<std::pair<const Camera *, bool>> found;
    if (const std::string token = call.Value("ConfigurationToken"); !token.empty()) found = Find(call, token, true);
    else if (const std::string profile = call.Value("ProfileToken"); !profile.empty()) found = Find(call, profile, false);
    else if (!call.settings.cameras.empty()) found = std::pair{&call.settings.cameras.front(), false};
    if (!found) return NoSuch(fault, "ter:NoConfig", "configuration or profile");
    const Stream &s = found->second ? found->first->sub : found->first->main;
    const auto range = [](const char *tag, int v) { return Element(tag, TextElement("tt:Min", v) + TextElement("tt:Max", v)); };
    return Element("trt:GetVideoEncoderConfigurationOptionsResponse",
                   Element("trt:Options", range("tt:QualityRange", 5) +
                                              Element("tt:H264", Element("tt:ResolutionsAvailable", Size(s)) +
                                                                     range("tt:GovLengthRange", s.govLength) +
                                                                     range("tt:FrameRateRange", s.fps) +
                                                                     range("tt:EncodingIntervalRange", 1) +
                                                                     TextElement("tt:H264ProfilesSupported", "Baseline"))));
}

std::string MediaUri(const std::string &uri) {
    return Element("trt:MediaUri", TextElement("tt:Uri", uri) + Flag("tt:InvalidAfterConnect", false) +
                                       Flag("tt:InvalidAfterReboot", false) + TextElement("tt:Timeout", "PT0S"));
}

// RTP over RTSP, interleaved (TCP or RTSP), over UDP, or tunnelled in HTTP
// (on the RTSP port, at the same address); not multicast.
std::string StreamUri(const OnvifCall &call, SoapFault *fault) {
    const auto found = Find(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    if (call.Value("Stream") == "RTP-Multicast" || call.reached.rtspPort == 0) {
        *fault = {400, {"ter:InvalidArgVal", "ter:InvalidStreamSetup"},
                  call.reached.rtspPort == 0 ? "RTSP is off on this server" : "only RTP-Unicast is served"};
        return "";
    }
    const std::string uri = std::string(call.reached.tls ? "rtsps://" : "rtsp://") + call.reached.host + ":" +
                            std::to_string(call.reached.rtspPort) + "/" + Cam(*found->first) + (found->second ? "/sub" : "");
    return Element("trt:GetStreamUriResponse", MediaUri(uri));
}

std::string SnapshotUri(const OnvifCall &call, SoapFault *fault) {
    const auto found = Find(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    return Element("trt:GetSnapshotUriResponse",
                   MediaUri(call.Web() + "/snapshot/" + Cam(*found->first) + (found->second ? "/sub" : "") + ".jpg"));
}

// The profiles are fixed, as the options made them: a recorder asking for
// a profile of its own, or to take one away or change what one holds, is
// told so with the fault ONVIF names for it; a configuration a profile
// already has is added again as asked.
std::string NewProfile(const OnvifCall &, SoapFault *fault) {
    *fault = {500, {"ter:Action", "ter:MaxNVTProfiles"}, "the profiles are fixed: each camera's main and sub stream"};
    return "";
}

std::string DropProfile(const OnvifCall &call, SoapFault *fault) {
    if (!Find(call, call.Value("ProfileToken"), false)) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    *fault = {500, {"ter:Action", "ter:DeletionOfFixedProfile"}, "profile '" + call.Value("ProfileToken") + "' is fixed"};
    return "";
}

std::string ChangeProfile(const OnvifCall &call, SoapFault *fault) {
    const auto found = Find(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    const std::string &op = call.request.operation, token = call.Value("ConfigurationToken");
    const bool has = op == "AddVideoSourceConfiguration" ? token == Cam(*found->first) + "_source"
                                                         : token == EncoderToken(*found->first, found->second);
    if (op.rfind("Add", 0) == 0 && has) return Element("trt:" + op + "Response", "");
    *fault = {500, {"ter:Action", "ter:ConfigurationConflict"},
              "profile '" + call.Value("ProfileToken") + "' is fixed: it keeps its camera's source and encoder"};
    return "";
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("trt:GetServiceCapabilitiesResponse", MediaCapabilities("trt"));
}

}  // namespace

std::string MediaCapabilities(const char *prefix) {
    const std::string p(prefix);
    return Element(p + ":Capabilities SnapshotUri=\"true\" Rotation=\"false\" VideoSourceMode=\"false\" OSD=\"false\"",
                   "<" + p + ":ProfileCapabilities MaximumNumberOfProfiles=\"4\"/>"
                   "<" + p + ":StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\" "
                   "NonAggregateControl=\"false\" NoRTSPStreaming=\"false\"/>");
}

const std::vector<OnvifOp> &MediaOps() {
    static const std::vector<OnvifOp> ops = {
        {"GetProfiles", Profiles},
        {"GetProfile", OneProfile},
        {"GetVideoSources", VideoSources},
        {"GetVideoSourceConfigurations", SourceConfigurations},
        {"GetVideoSourceConfiguration", OneSourceConfiguration},
        {"GetVideoEncoderConfigurations", EncoderConfigurations},
        {"GetVideoEncoderConfiguration", OneEncoderConfiguration},
        {"GetVideoEncoderConfigurationOptions", EncoderOptions},
        {"GetStreamUri", StreamUri},
        {"GetSnapshotUri", SnapshotUri},
        {"GetServiceCapabilities", ServiceCapabilities},
        {"CreateProfile", NewProfile},
        {"DeleteProfile", DropProfile},
        {"AddVideoSourceConfiguration", ChangeProfile},
        {"AddVideoEncoderConfiguration", ChangeProfile},
        {"RemoveVideoSourceConfiguration", ChangeProfile},
        {"RemoveVideoEncoderConfiguration", ChangeProfile},
    };
    return ops;
}

}  // namespace twincam::serve
