/*
 * Registers motion detection's options, turns the --motion-mask texts into rectangles and starts
 * the motion watch from them. Check has to run after parsing, since only it fills settings.mask
 * from maskValues.
 */
#include "motion_options.h"

#include <CLI/CLI.hpp>

#include "motion_service.h"

namespace twincam::serve {

void MotionOptions::Add(CLI::App &app) {
    // The IsMember check admits only on and off, so off is the one value that clears on.
    app.add_option_function<std::string>("--motion", [this](const std::string &value) { on = value == "on"; },
                                          "Motion detection on each camera's pictures, told as events: on or off")
        ->check(CLI::IsMember({"on", "off"}))
        ->default_str("on");
    app.add_option("--motion-sensitivity", settings.sensitivity,
                   "1 (only large, strong changes) to 10 (small, faint ones) (default 5)")
        ->check(CLI::Range(1, 10));
    app.add_option("--motion-fps", fps, "Frames a second analysed for motion, at most the camera's (default 10)")
        ->check(CLI::Range(1, 120));
    app.add_option("--motion-off-after", settings.offAfterSeconds,
                   "Seconds without motion before a motion ends (default 2)")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--motion-mask", maskValues,
                   "X,Y,W,H: a rectangle the detector ignores (a clock burned into the picture), in per cent of the "
                   "picture from its top left; repeat for more");
}

std::string MotionOptions::Check(const CLI::App &, const CommonOptions &) {
    // Cleared first, so that a second Check on the same options does not add every rectangle
    // twice.
    settings.mask.clear();
    for (const std::string &value : maskValues) {
        MaskRect rect;
        std::string error;
        if (!ParseMaskRect(value, &rect, &error)) return "--motion-mask: " + error;
        settings.mask.push_back(rect);
    }
    return "";
}

std::unique_ptr<FrontEnd> MotionOptions::Start(const FrontEndContext &context, std::string *) const {
    // With no event bus there is nowhere to publish, so no front end starts and error is left
    // untouched.
    if (context.events == nullptr) return nullptr;
    return StartMotionWatch(context.channels, *context.events, *this, context.fps);
}

}  // namespace twincam::serve
