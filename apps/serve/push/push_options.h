// The pushes' options: --push (or $TWINCAM_PUSH), parsed into targets for
// the served cameras; and the pushes they start.
#ifndef TWINCAM_SERVE_PUSH_OPTIONS_H
#define TWINCAM_SERVE_PUSH_OPTIONS_H

#include <string>
#include <vector>

#include "front_end.h"
#include "push_target.h"

namespace twincam::serve {

struct PushOptions : FrontEndOptions {
    std::vector<std::string> values;  // as given: [CAMERA[/sub]=]URL
    std::vector<PushTarget> targets;  // what they make for the served cameras

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<PushOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::string Unbuilt(const CLI::App &app) const override;
    void AddFigures(FigureTable &table) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PUSH_OPTIONS_H
