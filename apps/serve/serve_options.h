// twincam-serve's command line.
#ifndef TWINCAM_SERVE_OPTIONS_H
#define TWINCAM_SERVE_OPTIONS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera_options.h"
#include "client_limits.h"
#include "h264_options.h"
#include "push_target.h"

namespace twincam::serve {

constexpr int kRtspPort = 8554;

struct Options : common::CameraOptions {
    Options() { size = "1280x720"; }
    std::string listen = "127.0.0.1:8080";
    std::string host;  // from listen
    int port = 0;
    int quality = 80;
    Limits limits;
    std::string authFile;  // empty: no sign-in
    std::string deviceUsers;  // users with passwords in the clear, for ONVIF and Digest; empty: none
    std::string tlsCert, tlsKey;  // PEM files; empty: plain HTTP and RTSP
    std::string rtsp;  // HOST:PORT, or "off"; empty: --listen's host, kRtspPort
    bool rtspOn = true;
    std::string rtspHost;  // from rtsp
    int rtspPort = 0;
    common::H264Options h264;
    // The sub stream: within this size keeping the camera's shape, at this
    // rate and bitrate, never larger or faster than the main stream.
    std::string subSize = "640x360";
    int subFps = 15, subBitrateKbps = 600;
    int subWidth = 0, subHeight = 0;  // what it is, from the above
    // The stereo channel: "side-by-side", "top-bottom" or "off", and its
    // pictures' size and its sub stream's, from the above.
    std::string stereo = "off";
    int stereoWidth = 0, stereoHeight = 0, stereoSubWidth = 0, stereoSubHeight = 0;
    std::string onvif = "on";  // or "off"
    bool onvifOn = true;
    std::string discovery = "on";  // or "off"
    bool discoveryOn = true;
    int discoveryPort = 3702;  // WS-Discovery's
    std::string webrtc = "on";  // or "off"
    bool webrtcOn = true;
    std::string stun;  // HOST:PORT, or empty
    std::string webrtcPorts;  // MIN-MAX, or empty for any
    int webrtcMinPort = 0, webrtcMaxPort = 0;
    double reopenMaxSeconds = 5;  // the longest wait between tries to reopen a camera that is down
    std::vector<std::string> push;          // as given: [CAMERA[/sub]=]URL
    std::vector<PushTarget> pushTargets;    // what they make for the served cameras
    std::string recordDir;           // empty: no recording
    int recordSegmentSeconds = 60;
    std::string recordMaxAge, recordMaxBytes;  // as given; empty: no limit
    double recordMaxAgeSeconds = 0;
    long long recordMaxBytesValue = 0;
    std::string logLevel = "info";
    std::string config;  // the options file, or empty
    // Every option given, on the command line or in the options file, by
    // its long name, as given: what a reload compares.
    std::map<std::string, std::vector<std::string>> given;
};

// Fills *opt from the command line and the options file it names. Returns
// the exit code when there is nothing to serve: --help, --version, or a
// bad command line or options file.
std::optional<int> ParseOptions(int argc, char **argv, Options *opt);

// The sub stream's size for frames of width x height within box: the
// camera's shape, even sides, never larger than the frames.
void FitSubSize(int width, int height, int boxWidth, int boxHeight, int *subWidth, int *subHeight);

// The same, again, for a reload: false with *error (nothing printed) when
// they no longer parse.
bool ReadOptionsAgain(int argc, char **argv, Options *opt, std::string *error);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_OPTIONS_H
