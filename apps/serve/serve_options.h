// twincam-serve's command line.
#ifndef TWINCAM_SERVE_OPTIONS_H
#define TWINCAM_SERVE_OPTIONS_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_options.h"
#include "client_limits.h"
#include "front_end.h"
#include "h264_options.h"

namespace twincam::serve {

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
    double reopenMaxSeconds = 5;  // the longest wait between tries to reopen a camera that is down
    std::string logLevel = "info";
    std::string config;  // the options file, or empty
    // Every option given, on the command line or in the options file, by
    // its long name, as given: what a reload compares.
    std::map<std::string, std::vector<std::string>> given;
    // The front ends' own options, each parsed into its part (front_ends.h makes them).
    std::vector<std::shared_ptr<FrontEndOptions>> frontEnds;

    // The part of type T, or nothing.
    template <class T>
    T *FrontEnd() const {
        for (const auto &part : frontEnds) {
            if (auto *found = dynamic_cast<T *>(part.get())) return found;
        }
        return nullptr;
    }
    // Options with the defaults, and fresh parts of the same front ends.
    Options Fresh() const;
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
