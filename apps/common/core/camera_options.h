// What the programs' command lines share, without the parser: the cameras,
// frame rate and size held to what the cameras deliver, and one way to refuse
// a command line (command_line.h adds the options to a parser).
#ifndef TWINCAM_APPS_CAMERA_OPTIONS_H
#define TWINCAM_APPS_CAMERA_OPTIONS_H

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "run_control.h"
#include "twincam/platform/frame_limits.h"

namespace twincam::common {

struct CameraOptions {
    std::vector<int> cameras;
    int fps = 30;
    int width = 0, height = 0;
    std::string size;  // as given; width and height once checked
};

// "2 to 8192": the sides the cameras deliver.
inline std::string SideRange() {
    return std::to_string(TWINCAM_MIN_SIDE) + " to " + std::to_string(TWINCAM_MAX_SIDE);
}

inline std::chrono::steady_clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// WIDTHxHEIGHT with nothing after the height; the cameras' limits are
// checked by the caller.
inline bool ParseSize(const std::string &text, int *width, int *height) {
    int w = 0, h = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &extra) != 2) return false;
    *width = w;
    *height = h;
    return true;
}

// After parsing: the resolution, and the cameras (defaults when none is
// given, each at most once). Returns what is wrong, or "" when nothing is.
inline std::string CheckCameraOptions(CameraOptions &opt, const std::vector<int> &defaults) {
    if (!ParseSize(opt.size, &opt.width, &opt.height) || !twincam_frame_size_ok(opt.width, opt.height)) {
        return "--size: '" + opt.size + "' is not WxH with even sides from " + SideRange();
    }
    if (opt.cameras.empty()) opt.cameras = defaults;
    if (opt.cameras.size() > 2) return "--camera: at most two cameras, 0 and 1";
    if (opt.cameras.size() == 2 && opt.cameras[0] == opt.cameras[1]) {
        return "--camera: camera " + std::to_string(opt.cameras[0]) + " given twice";
    }
    return "";
}

// A command line that cannot be run: says why, exits with the usage code.
inline int Usage(const std::string &what) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", what.c_str());
    return kExitUsage;
}

}  // namespace twincam::common

#endif  // TWINCAM_APPS_CAMERA_OPTIONS_H
