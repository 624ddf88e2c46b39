/*
 * Turns --hook values into Hook entries and starts the runner. Add stores the raw strings, Check
 * rebuilds hooks from them after parsing, and Start makes a HookRunner only when there are hooks
 * and an event bus.
 */
#include "hook_options.h"

#include <CLI/CLI.hpp>

#include "hook_runner.h"

namespace twincam::serve {

// Splits at the first '=', so the command may hold more: "motion-start=echo a=b" gives the command
// "echo a=b". A missing '=', an unknown kind or an empty command fails, with every kind's name
// listed.
bool ParseHook(const std::string &text, Hook *hook, std::string *error) {
    const size_t equals = text.find('=');
    const std::optional<EventKind> kind = ParseKind(text.substr(0, equals));
    if (equals == std::string::npos || !kind || equals + 1 == text.size()) {
        std::string kinds;
        for (EventKind k : AllKinds()) kinds += std::string(kinds.empty() ? "" : ", ") + KindName(k);
        *error = "'" + text + "' is not EVENT=COMMAND with EVENT one of " + kinds;
        return false;
    }
    *hook = {*kind, text.substr(equals + 1)};
    return true;
}

void HookOptions::Add(CLI::App &app) {
    app.add_option("--hook", values,
                   "EVENT=COMMAND: runs COMMAND with /bin/sh -c on each EVENT (motion-start, motion-end, camera-lost, "
                   "camera-back, segment-complete, disk-full, push-down, push-up), told it in $TWINCAM_EVENT, "
                   "$TWINCAM_CHANNEL, $TWINCAM_TIME, $TWINCAM_FILE and $TWINCAM_SHARE; repeat for more");
    app.add_option("--hook-timeout", timeoutSeconds, "Seconds a hook may run before it is killed (default 30)")
        ->check(CLI::Range(0.1, 86400.0));
}

std::string HookOptions::Check(const CLI::App &, const CommonOptions &) {
    // Cleared first, so a second Check does not duplicate hooks.
    hooks.clear();
    for (const std::string &value : values) {
        Hook hook{};
        std::string error;
        if (!ParseHook(value, &hook, &error)) return "--hook: " + error;
        hooks.push_back(hook);
    }
    return "";
}

std::unique_ptr<FrontEnd> HookOptions::Start(const FrontEndContext &context, std::string *) const {
    // nullptr means off; it still takes its slot in FrontEnds::started.
    if (hooks.empty() || context.events == nullptr) return nullptr;
    return std::make_unique<HookRunner>(*context.events, hooks, timeoutSeconds);
}

}  // namespace twincam::serve
