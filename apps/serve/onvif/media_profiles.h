// What Media (ver10) and Media2 (ver20) both say of the fixed profiles:
// every served channel's two (main and sub stream), their tokens, where
// they play, and the faults for a recorder that would change them.
#ifndef TWINCAM_SERVE_MEDIA_PROFILES_H
#define TWINCAM_SERVE_MEDIA_PROFILES_H

#include <optional>
#include <string>
#include <utility>

#include "onvif_ops.h"

namespace twincam::serve {

using Camera = OnvifDevice::Camera;
using Stream = OnvifDevice::Stream;

std::string Cam(const Camera &c);  // the video source's token
std::string ProfileToken(const Camera &c, bool sub);
std::string EncoderToken(const Camera &c, bool sub);
std::string Size(const Stream &s);  // tt:Width and tt:Height
// A VideoSourceConfiguration, under tag: the same type in both versions.
std::string SourceConfiguration(const std::string &tag, const Camera &c);
// The camera and stream a token names (a profile's, or its encoder configuration's); nothing for another.
std::optional<std::pair<const Camera *, bool>> StreamOf(const OnvifCall &call, const std::string &token, bool encoder);
// Fills *fault: no such thing (subcode ter:NoProfile, ter:NoConfig, ...); "".
std::string NoSuch(SoapFault *fault, const char *subcode, const std::string &what);
// The stream's RTSP address and its snapshot's, as the client reached the server.
std::string RtspAddress(const OnvifCall &call, const Camera &c, bool sub);
std::string SnapshotAddress(const OnvifCall &call, const Camera &c, bool sub);

// The profiles are fixed, as the options made them: a profile asked for,
// deleted, or changed gets the fault ONVIF names for it.
std::string NewProfile(const OnvifCall &call, SoapFault *fault);
std::string DropProfile(const OnvifCall &call, SoapFault *fault);
std::string FixedProfile(const OnvifCall &call, SoapFault *fault);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MEDIA_PROFILES_H
