/*
 * Turns --push values into targets in Check, against the cameras and stereo setting of the common
 * options. It registers the push figures and starts pushes only when at least one target was made.
 */
#include "push_options.h"

#include <CLI/CLI.hpp>

#include "push_figures.h"
#include "push_service.h"

namespace twincam::serve {

void PushOptions::Add(CLI::App &app) {
    // Values are split on spaces, so several URLs fit in one argument or in $TWINCAM_PUSH.
    app.add_option("--push", values, "[CAMERA[/sub]=]URL: push the camera's H.264 to rtsp(s)://, rtmp(s):// "
                   "or srt://HOST:PORT (CAMERA stereo: the stereo channel's); without CAMERA=, every camera's, "
                   "{camera} in the URL its id; repeat for more. "
                   "Also from $TWINCAM_PUSH, URLs apart by spaces, which keeps passwords out of ps")
        ->envname("TWINCAM_PUSH")
        ->delimiter(' ');
}

std::string PushOptions::Check(const CLI::App &, const CommonOptions &common) {
    // Cleared first so that a repeated Check does not add targets twice.
    targets.clear();
    for (const std::string &value : values) {
        // Empty pieces, such as those left by doubled spaces, are skipped.
        if (value.empty()) continue;
        std::string error;
        // One value can make several targets, one per camera when CAMERA= is left out. The first
        // bad value returns its error.
        const std::optional<std::vector<PushTarget>> made = ParsePush(value, common.cameras, common.stereo, &error);
        if (!made) return error;
        targets.insert(targets.end(), made->begin(), made->end());
    }
    return "";
}

std::string PushOptions::Unbuilt(const CLI::App &) const {
    // Passes serve::Unbuilt whether any target was made and what this build lacks for pushing.
    return serve::Unbuilt(!targets.empty(), "--push", PushMissing());
}

void PushOptions::AddFigures(FigureTable &table) const { AddPushFigures(table); }

std::unique_ptr<FrontEnd> PushOptions::Start(const FrontEndContext &context, std::string *error) const {
    // No targets means no push front end.
    if (targets.empty()) return nullptr;
    return StartPushes(context.channels, {targets, context.reopenMaxSeconds, context.fps, context.subFps, context.events}, error);
}

}  // namespace twincam::serve
