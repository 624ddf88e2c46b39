// Hooks: --hook EVENT=COMMAND (repeatable) and --hook-timeout.
#ifndef TWINCAM_SERVE_HOOK_OPTIONS_H
#define TWINCAM_SERVE_HOOK_OPTIONS_H

#include <string>
#include <vector>

#include "front_end.h"
#include "hook_runner.h"

namespace twincam::serve {

// EVENT=COMMAND, EVENT one of the events' kinds; nothing, with *error, otherwise.
bool ParseHook(const std::string &text, Hook *hook, std::string *error);

struct HookOptions : FrontEndOptions {
    std::vector<std::string> values;  // as given
    std::vector<Hook> hooks;
    double timeoutSeconds = 30;

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<HookOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_HOOK_OPTIONS_H
