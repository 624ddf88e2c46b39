// Media (ver10): every served camera, and the stereo channel where served,
// is a video source with two profiles, its main stream and its sub stream,
// fixed as the options made them.
#include "channel_names.h"
#include "media_profiles.h"

namespace twincam::serve {
namespace {

// Media ver10's encoder configuration. GovLength and the H.264 profile go in a tt:H264 child, with
// EncodingInterval 1 and a fixed PT60S session timeout. Quality is a fixed 5.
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

// A ver10 profile always carries both of its configurations, unlike Media2's, which includes them
// only when a Type is asked for.
std::string Profile(const char *tag, const Camera &c, bool sub) {
    return Element(std::string(tag) + " token=\"" + ProfileToken(c, sub) + "\" fixed=\"true\"",
                   TextElement("tt:Name", ChannelTitle(c.id) + (sub ? " sub" : " main")) +
                       SourceConfiguration("tt:VideoSourceConfiguration", c) +
                       EncoderConfiguration("tt:VideoEncoderConfiguration", c, sub));
}

// Lists every camera's main and then sub profile, with no filter and never a fault. With no
// cameras, the response is empty.
std::string Profiles(const OnvifCall &call, SoapFault *) {
    std::string profiles;
    for (const Camera &c : call.settings.cameras) profiles += Profile("trt:Profiles", c, false) + Profile("trt:Profiles", c, true);
    return Element("trt:GetProfilesResponse", profiles);
}

// A single profile, by ProfileToken. An encoder configuration's token is not a profile token here.
std::string OneProfile(const OnvifCall &call, SoapFault *fault) {
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    return Element("trt:GetProfileResponse", Profile("trt:Profile", *found->first, found->second));
}

std::string VideoSources(const OnvifCall &call, SoapFault *) {
    std::string sources;
    for (const Camera &c : call.settings.cameras) {
        // A source's frame rate and resolution are its main stream's. The video source token is
        // the bare channel name.
        sources += Element("trt:VideoSources token=\"" + Cam(c) + "\"",
                           TextElement("tt:Framerate", c.main.fps) + Element("tt:Resolution", Size(c.main)));
    }
    return Element("trt:GetVideoSourcesResponse", sources);
}

std::string SourceConfigurations(const OnvifCall &call, SoapFault *) {
    std::string all;
    // One per camera, the same configuration that both of its profiles embed.
    for (const Camera &c : call.settings.cameras) all += SourceConfiguration("trt:Configurations", c);
    return Element("trt:GetVideoSourceConfigurationsResponse", all);
}

std::string OneSourceConfiguration(const OnvifCall &call, SoapFault *fault) {
    for (const Camera &c : call.settings.cameras) {
        // Matches only the channel name plus "_source". An empty or unknown token falls through to
        // NoConfig.
        if (call.Value("ConfigurationToken") == Cam(c) + "_source") {
            return Element("trt:GetVideoSourceConfigurationResponse", SourceConfiguration("trt:Configuration", c));
        }
    }
    return NoSuch(fault, "ter:NoConfig", "video source configuration: '" + call.Value("ConfigurationToken") + "'");
}

std::string EncoderConfigurations(const OnvifCall &call, SoapFault *) {
    std::string all;
    for (const Camera &c : call.settings.cameras) {
        // Both streams' configurations for each camera, main first.
        all += EncoderConfiguration("trt:Configurations", c, false) + EncoderConfiguration("trt:Configurations", c, true);
    }
    return Element("trt:GetVideoEncoderConfigurationsResponse", all);
}

std::string OneEncoderConfiguration(const OnvifCall &call, SoapFault *fault) {
    // Looked up with encoder set to true, so only tokens ending in "_h264" match.
    const auto found = StreamOf(call, call.Value("ConfigurationToken"), true);
    if (!found) return NoSuch(fault, "ter:NoConfig", "video encoder configuration: '" + call.Value("ConfigurationToken") + "'");
    return Element("trt:GetVideoEncoderConfigurationResponse",
                   EncoderConfiguration("trt:Configuration", *found->first, found->second));
}

// What an encoder configuration can be: what it is, as nothing here is set.
std::string EncoderOptions(const OnvifCall &call, SoapFault *fault) {
    std::optional<std::pair<const Camera *, bool>> found;
    // The request is narrowed in order: ConfigurationToken, then ProfileToken, then the first
    // camera's main stream when neither is given. A non-empty but unknown ConfigurationToken
    // faults even if ProfileToken is valid.
    if (const std::string token = call.Value("ConfigurationToken"); !token.empty()) found = StreamOf(call, token, true);
    else if (const std::string profile = call.Value("ProfileToken"); !profile.empty()) found = StreamOf(call, profile, false);
    else if (!call.settings.cameras.empty()) found = std::pair{&call.settings.cameras.front(), false};
    // The case reached with no tokens and no cameras, or with an unknown token.
    if (!found) return NoSuch(fault, "ter:NoConfig", "configuration or profile");
    const Stream &s = found->second ? found->first->sub : found->first->main;
    const auto range = [](const char *tag, int v) { return Element(tag, TextElement("tt:Min", v) + TextElement("tt:Max", v)); };
    // Each range has equal minimum and maximum, because nothing can be set. A stream at 25 fps
    // gives a FrameRateRange of 25 to 25.
    return Element("trt:GetVideoEncoderConfigurationOptionsResponse",
                   Element("trt:Options", range("tt:QualityRange", 5) +
                                              Element("tt:H264", Element("tt:ResolutionsAvailable", Size(s)) +
                                                                     range("tt:GovLengthRange", s.govLength) +
                                                                     range("tt:FrameRateRange", s.fps) +
                                                                     range("tt:EncodingIntervalRange", 1) +
                                                                     TextElement("tt:H264ProfilesSupported", "Baseline"))));
}

// ver10 wraps every URI with validity flags. Both flags are false and the timeout is PT0S.
std::string MediaUri(const std::string &uri) {
    return Element("trt:MediaUri", TextElement("tt:Uri", uri) + Flag("tt:InvalidAfterConnect", false) +
                                       Flag("tt:InvalidAfterReboot", false) + TextElement("tt:Timeout", "PT0S"));
}

// RTP over RTSP, interleaved (TCP or RTSP), over UDP, or tunnelled in HTTP
// (on the RTSP port, at the same address); not multicast.
std::string StreamUri(const OnvifCall &call, SoapFault *fault) {
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    // ver10 names the transport in a Stream field. Only multicast is refused, and an rtspPort of 0
    // means RTSP is off. The profile is checked before either case.
    if (call.Value("Stream") == "RTP-Multicast" || call.reached.rtspPort == 0) {
        *fault = {400, {"ter:InvalidArgVal", "ter:InvalidStreamSetup"},
                  call.reached.rtspPort == 0 ? "RTSP is off on this server" : "only RTP-Unicast is served"};
        return "";
    }
    return Element("trt:GetStreamUriResponse", MediaUri(RtspAddress(call, *found->first, found->second)));
}

std::string SnapshotUri(const OnvifCall &call, SoapFault *fault) {
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    return Element("trt:GetSnapshotUriResponse", MediaUri(SnapshotAddress(call, *found->first, found->second)));
}

// A configuration a profile already has is added again as asked; any
// other change is refused, the profile being fixed.
std::string ChangeProfile(const OnvifCall &call, SoapFault *fault) {
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    // The same handler serves all four Add and Remove operations, and it tells them apart by the
    // operation name.
    const std::string &op = call.request.operation, token = call.Value("ConfigurationToken");
    // Video source operations compare against the camera's source token. The encoder operations
    // compare against this stream's encoder token, not the other stream's.
    const bool has = op == "AddVideoSourceConfiguration" ? token == Cam(*found->first) + "_source"
                                                         : token == EncoderToken(*found->first, found->second);
    // A prefix test with rfind at 0. Only an Add that names a configuration the profile already
    // has succeeds, with a response named from the operation, such as
    // trt:AddVideoSourceConfigurationResponse. A Remove of the profile's own configuration is
    // refused like any other change.
    if (op.rfind("Add", 0) == 0 && has) return Element("trt:" + op + "Response", "");
    return FixedProfile(call, fault);
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("trt:GetServiceCapabilitiesResponse", MediaCapabilities("trt"));
}

}  // namespace

// Built under any prefix, for this service's answer and for listings elsewhere. The values are
// fixed.
std::string MediaCapabilities(const char *prefix) {
    const std::string p(prefix);
    return Element(p + ":Capabilities SnapshotUri=\"true\" Rotation=\"false\" VideoSourceMode=\"false\" OSD=\"false\"",
                   "<" + p + ":ProfileCapabilities MaximumNumberOfProfiles=\"4\"/>"
                   "<" + p + ":StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\" "
                   "NonAggregateControl=\"false\" NoRTSPStreaming=\"false\"/>");
}

// Maps each ver10 Media operation name to its handler. The four configuration-change operations
// share ChangeProfile, and the table is built once, on first use.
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
