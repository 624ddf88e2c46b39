// The options every program shares, added to its CLI11 parser, and one way
// to parse a command line. Only the files that build a parser include this:
// CLI11 is header-only and costs every file that includes it seconds to build.
#ifndef TWINCAM_APPS_COMMAND_LINE_H
#define TWINCAM_APPS_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "camera_options.h"
#include "h264_options.h"

namespace twincam::common {

// Adds the three options; opt.size holds the default resolution.
inline void AddCameraOptions(CLI::App &app, CameraOptions &opt, const std::string &cameraHelp) {
    app.add_option("--camera", opt.cameras, cameraHelp)->check(CLI::Range(0, 1));
    app.add_option("--fps", opt.fps, "Frame rate, frames per second")
        ->check(CLI::Range(int{TWINCAM_MIN_FPS}, int{TWINCAM_MAX_FPS}))
        ->capture_default_str();
    app.add_option("--size", opt.size, "Resolution WxH in pixels, even, " + SideRange() + " a side")
        ->capture_default_str();
}

// --reopen-max, for the programs that reopen a camera that fails: the
// longest wait between tries, in seconds.
inline void AddReopenOption(CLI::App &app, double &seconds) {
    app.add_option("--reopen-max", seconds,
                   "A camera that fails is closed and opened again, first after half a second, then waiting twice "
                   "as long each time up to this many seconds")
        ->check(CLI::Range(0.5, 3600.0))
        ->capture_default_str();
}

// --encoder and --bitrate.
inline void AddH264Options(CLI::App &app, H264Options &opt) {
    app.add_option("--encoder", opt.encoder,
                   "GStreamer fragment that turns NV12 into H.264 (a key frame at least every second); "
                   "--bitrate and the key frame interval are set only on the default")
        ->capture_default_str();
    app.add_option("--bitrate", opt.bitrateKbps, "H.264 bitrate of the default encoder, kbit/s")
        ->check(CLI::Range(100, 100000))
        ->capture_default_str();
}

// Parses the command line. Returns the exit code when the program has
// nothing more to do (--help, --version, or a bad option: kExitUsage).
inline std::optional<int> ParseCommandLine(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    return std::nullopt;
}

}  // namespace twincam::common

#endif  // TWINCAM_APPS_COMMAND_LINE_H
