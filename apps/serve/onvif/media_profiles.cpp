/*
 * Holds the token scheme and lookups that Media and Media2 share. A camera's channel name is its
 * video source token, and "_main" or "_sub" on it makes a profile token, with "_h264" added for
 * that stream's encoder configuration. StreamOf reverses this by searching the served cameras. The
 * fault helpers each fill *fault and return an empty body for the handler to pass back.
 */
#include "media_profiles.h"

#include "channel_names.h"

namespace twincam::serve {

std::string Cam(const Camera &c) { return ChannelName(c.id); }
// For a channel named N, this gives N_main or N_sub. EncoderToken adds to it, giving N_sub_h264.
std::string ProfileToken(const Camera &c, bool sub) { return Cam(c) + (sub ? "_sub" : "_main"); }
std::string EncoderToken(const Camera &c, bool sub) { return ProfileToken(c, sub) + "_h264"; }

std::string Size(const Stream &s) { return TextElement("tt:Width", s.width) + TextElement("tt:Height", s.height); }

// UseCount is 2 because both of the camera's profiles share this one configuration. The bounds are
// always the main stream's full picture.
std::string SourceConfiguration(const std::string &tag, const Camera &c) {
    return Element(tag + " token=\"" + Cam(c) + "_source\"",
                   TextElement("tt:Name", ChannelTitle(c.id)) + TextElement("tt:UseCount", 2) +
                       TextElement("tt:SourceToken", Cam(c)) +
                       "<tt:Bounds x=\"0\" y=\"0\" width=\"" + std::to_string(c.main.width) + "\" height=\"" +
                       std::to_string(c.main.height) + "\"/>");
}

// The camera and stream a token names (a profile's, or its encoder configuration's); nothing for another.
std::optional<std::pair<const Camera *, bool>> StreamOf(const OnvifCall &call, const std::string &token, bool encoder) {
    // The first match wins, searched camera by camera, main before sub. Each token appears only
    // once as long as channel names differ.
    for (const Camera &c : call.settings.cameras) {
        for (const bool sub : {false, true}) {
            if (token == (encoder ? EncoderToken(c, sub) : ProfileToken(c, sub))) return std::pair{&c, sub};
        }
    }
    return std::nullopt;
}

// A 400 with subcode InvalidArgVal and the given detail. Returning "" lets callers write return
// NoSuch(...) in a single statement.
std::string NoSuch(SoapFault *fault, const char *subcode, const std::string &what) {
    *fault = {400, {"ter:InvalidArgVal", subcode}, "no such " + what};
    return "";
}

std::string RtspAddress(const OnvifCall &call, const Camera &c, bool sub) {
    // For channel N, this appends "/N", and "/N/sub" for the sub stream.
    return call.Rtsp() + "/" + Cam(c) + (sub ? "/sub" : "");
}

std::string SnapshotAddress(const OnvifCall &call, const Camera &c, bool sub) {
    // For channel N, this gives "/snapshot/N.jpg" or "/snapshot/N/sub.jpg" under the web address.
    return call.Web() + "/snapshot/" + Cam(c) + (sub ? "/sub" : "") + ".jpg";
}

// Every CreateProfile is refused, whatever it asks for, as a 500 with MaxNVTProfiles.
std::string NewProfile(const OnvifCall &, SoapFault *fault) {
    *fault = {500, {"ter:Action", "ter:MaxNVTProfiles"}, "the profiles are fixed: each camera's main and sub stream"};
    return "";
}

std::string DropProfile(const OnvifCall &call, SoapFault *fault) {
    // An unknown profile is a 400 NoProfile. A known one is a 500 DeletionOfFixedProfile, so every
    // DeleteProfile faults.
    if (!StreamOf(call, call.Value("ProfileToken"), false)) {
        return NoSuch(fault, "ter:NoProfile", "profile: '" + call.Value("ProfileToken") + "'");
    }
    *fault = {500, {"ter:Action", "ter:DeletionOfFixedProfile"}, "profile '" + call.Value("ProfileToken") + "' is fixed"};
    return "";
}

// A 500 ConfigurationConflict naming the profile from the request. It is used for any change to a
// profile's configurations.
std::string FixedProfile(const OnvifCall &call, SoapFault *fault) {
    *fault = {500, {"ter:Action", "ter:ConfigurationConflict"},
              "profile '" + call.Value("ProfileToken") + "' is fixed: it keeps its camera's source and encoder"};
    return "";
}

}  // namespace twincam::serve
