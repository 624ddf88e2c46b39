// Media2 (ver20): the same fixed profiles and streams as Media (ver10), in
// Media2's words, for recorders that ask it first (Profile T's).
#include "channel_names.h"
#include "media_profiles.h"

namespace twincam::serve {
namespace {

// Media2's encoder configuration differs from Media's in shape. GovLength and the H.264 profile
// are attributes of the tag, and rate control sits in one RateControl element with
// ConstantBitRate="false". Quality is a fixed 5, and UseCount is 1 because only this stream's own
// profile holds it.
std::string EncoderConfiguration(const char *tag, const Camera &c, bool sub) {
    const Stream &s = sub ? c.sub : c.main;
    return Element(std::string(tag) + " token=\"" + EncoderToken(c, sub) + "\" GovLength=\"" +
                       std::to_string(s.govLength) + "\" Profile=\"Baseline\"",
                   TextElement("tt:Name", ChannelTitle(c.id) + (sub ? " sub" : " main") + " H.264") +
                       TextElement("tt:UseCount", 1) + TextElement("tt:Encoding", "H264") + Element("tt:Resolution", Size(s)) +
                       Element("tt:RateControl ConstantBitRate=\"false\"",
                               TextElement("tt:FrameRateLimit", s.fps) + TextElement("tt:BitrateLimit", s.bitrateKbps)) +
                       TextElement("tt:Quality", 5));
}

// Its configurations where any type is asked for (All, or the two it has).
std::string Profile(const OnvifCall &call, const Camera &c, bool sub) {
    // Configurations are included only when the request carries a Type. Any non-empty Type gives
    // both of this profile's configurations. For example, Type="VideoEncoder" also brings the
    // source configuration, and an unknown Type brings both as well.
    const std::string configurations =
        call.Value("Type").empty() ? ""
                                   : Element("tr2:Configurations", SourceConfiguration("tr2:VideoSource", c) +
                                                                       EncoderConfiguration("tr2:VideoEncoder", c, sub));
    return Element("tr2:Profiles token=\"" + ProfileToken(c, sub) + "\" fixed=\"true\"",
                   TextElement("tr2:Name", ChannelTitle(c.id) + (sub ? " sub" : " main")) + configurations);
}

// Lists every camera's main and then sub profile, or just the one that Token names. Two cameras
// with no Token give four profiles.
std::string Profiles(const OnvifCall &call, SoapFault *fault) {
    const std::string token = call.Value("Token");
    // An unknown Token faults before anything is built. An empty Token is no filter.
    if (!token.empty() && !StreamOf(call, token, false)) return NoSuch(fault, "ter:NoProfile", "profile: '" + token + "'");
    std::string profiles;
    for (const Camera &c : call.settings.cameras) {
        for (const bool sub : {false, true}) {
            if (token.empty() || token == ProfileToken(c, sub)) profiles += Profile(call, c, sub);
        }
    }
    return Element("tr2:GetProfilesResponse", profiles);
}

// Of every configuration, or the one token names, or those of a profile.
template <typename Each>
std::string Configurations(const OnvifCall &call, const char *response, bool encoder, SoapFault *fault, Each each) {
    // Either token narrows the list, and both apply together. With neither set, every
    // configuration is listed.
    const std::string token = call.Value("ConfigurationToken"), profile = call.Value("ProfileToken");
    std::string all;
    for (const Camera &c : call.settings.cameras) {
        for (const bool sub : {false, true}) {
            // Each camera has a single source configuration, shared by both of its profiles, so
            // the sub pass is skipped for sources.
            if (!encoder && sub) continue;  // one source configuration a camera, both profiles' own
            // Encoder tokens are per stream, and source tokens are per camera. A source
            // configuration never matches an encoder token, and the reverse is also true.
            const bool named = token.empty() || token == (encoder ? EncoderToken(c, sub) : Cam(c) + "_source");
            // An encoder configuration belongs only to its own stream's profile. A source
            // configuration belongs to both. The main pass stands in for the sub profile through
            // the extra clause.
            const bool held = profile.empty() || profile == ProfileToken(c, sub) || (!encoder && profile == ProfileToken(c, true));
            if (named && held) all += each(c, sub);
        }
    }
    // A filter that matches nothing is a NoConfig fault. With no filters and no cameras, the
    // answer is an empty response instead.
    if (all.empty() && (!token.empty() || !profile.empty())) return NoSuch(fault, "ter:NoConfig", "configuration or profile");
    return Element(response, all);
}

// Source configurations, filtered as Configurations does. The lambda ignores the sub flag because
// the sub pass never reaches it.
std::string SourceConfigurations(const OnvifCall &call, SoapFault *fault) {
    return Configurations(call, "tr2:GetVideoSourceConfigurationsResponse", false, fault,
                          [](const Camera &c, bool) { return SourceConfiguration("tr2:Configurations", c); });
}

// Encoder configurations: one per stream, so two per camera when unfiltered.
std::string EncoderConfigurations(const OnvifCall &call, SoapFault *fault) {
    return Configurations(call, "tr2:GetVideoEncoderConfigurationsResponse", true, fault,
                          [](const Camera &c, bool sub) { return EncoderConfiguration("tr2:Configurations", c, sub); });
}

// What an encoder configuration can be: what it is, as nothing here is set.
std::string EncoderOptions(const OnvifCall &call, SoapFault *fault) {
    // The options go through the same filtering as the encoder configurations. A token or profile
    // names which stream's options come back, and an unfiltered request gives all of them.
    return Configurations(call, "tr2:GetVideoEncoderConfigurationOptionsResponse", true, fault, [](const Camera &c, bool sub) {
        const Stream &s = sub ? c.sub : c.main;
        const auto range = [](const char *tag, int v) { return Element(tag, TextElement("tt:Min", v) + TextElement("tt:Max", v)); };
        // Every range has equal ends. A govLength of 50 gives GovLengthRange="50 50", and the
        // stream's fps is the one frame rate supported.
        return Element("tr2:Options GovLengthRange=\"" + std::to_string(s.govLength) + " " + std::to_string(s.govLength) +
                           "\" FrameRatesSupported=\"" + std::to_string(s.fps) +
                           "\" ProfilesSupported=\"Baseline\" ConstantBitRateSupported=\"false\"",
                       TextElement("tt:Encoding", "H264") + range("tt:QualityRange", 5) +
                           Element("tt:ResolutionsAvailable", Size(s)) + range("tt:BitrateRange", s.bitrateKbps));
    });
}

// RTSP (over UDP, TCP or tunnelled in HTTP, at one address); not multicast.
std::string StreamUri(const OnvifCall &call, SoapFault *fault) {
    // Only profile tokens are looked up here. An encoder configuration's token is an unknown
    // profile.
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    // The profile is checked first, so an unknown profile gets NoProfile even when RTSP is off. An
    // rtspPort of 0 means no RTSP listener, and the fault text tells which of the two cases
    // refused.
    if (call.Value("Protocol") == "RtspMulticast" || call.reached.rtspPort == 0) {
        *fault = {400, {"ter:InvalidArgVal", "ter:InvalidStreamSetup"},
                  call.reached.rtspPort == 0 ? "RTSP is off on this server" : "multicast is not served"};
        return "";
    }
    // The address is built from how the client reached the server, plus the channel name and
    // "/sub" for the sub stream.
    return Element("tr2:GetStreamUriResponse", TextElement("tr2:Uri", RtspAddress(call, *found->first, found->second)));
}

std::string SnapshotUri(const OnvifCall &call, SoapFault *fault) {
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    // Snapshots come from the web side, so they need no RTSP port.
    return Element("tr2:GetSnapshotUriResponse", TextElement("tr2:Uri", SnapshotAddress(call, *found->first, found->second)));
}

// A configuration a profile already has is added again as asked; any other change is refused.
std::string AddConfiguration(const OnvifCall &call, SoapFault *fault) {
    const auto found = StreamOf(call, call.Value("ProfileToken"), false);
    if (!found) return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    // Only Token is compared. Adding the camera's source configuration or this stream's encoder
    // configuration succeeds and changes nothing. The other stream's encoder token, or an empty
    // Token, falls through to the fixed-profile fault.
    const std::string token = call.Value("Token");
    if (token == Cam(*found->first) + "_source" || token == EncoderToken(*found->first, found->second)) {
        return Element("tr2:AddConfigurationResponse", "");
    }
    return FixedProfile(call, fault);
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    // The same capabilities that GetServices gives, here under this service's prefix.
    return Element("tr2:GetServiceCapabilitiesResponse", Media2Capabilities("tr2"));
}

}  // namespace

// Builds the capability element under any prefix, so the service's own answer and a device-wide
// listing share one text.
std::string Media2Capabilities(const char *prefix) {
    const std::string p(prefix);
    // Every value here is fixed. Nothing takes part in it from the cameras or the request,
    // including MaximumNumberOfProfiles.
    return Element(p + ":Capabilities SnapshotUri=\"true\" Rotation=\"false\" VideoSourceMode=\"false\" OSD=\"false\" "
                   "Mask=\"false\" SourceMask=\"false\"",
                   "<" + p + ":ProfileCapabilities MaximumNumberOfProfiles=\"4\" ConfigurationsSupported=\"VideoSource "
                   "VideoEncoder\"/><" + p + ":StreamingCapabilities RTSPStreaming=\"true\" RTPMulticast=\"false\" "
                   "RTP_RTSP_TCP=\"true\" NonAggregateControl=\"false\" AutoStartMulticast=\"false\"/>");
}

// Maps each Media2 operation name to its handler. The table is built once, on first use.
const std::vector<OnvifOp> &Media2Ops() {
    static const std::vector<OnvifOp> ops = {
        {"GetProfiles", Profiles},
        {"GetVideoSourceConfigurations", SourceConfigurations},
        {"GetVideoEncoderConfigurations", EncoderConfigurations},
        {"GetVideoEncoderConfigurationOptions", EncoderOptions},
        {"GetStreamUri", StreamUri},
        {"GetSnapshotUri", SnapshotUri},
        {"GetServiceCapabilities", ServiceCapabilities},
        {"CreateProfile", NewProfile},
        {"DeleteProfile", DropProfile},
        {"AddConfiguration", AddConfiguration},
        {"RemoveConfiguration", FixedProfile},
    };
    // CreateProfile, DeleteProfile and RemoveConfiguration always end in a fault. AddConfiguration
    // succeeds only for a configuration the profile already has.
    return ops;
}

}  // namespace twincam::serve
