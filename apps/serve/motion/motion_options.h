// Motion detection's options: --motion, --motion-sensitivity, --motion-fps,
// --motion-off-after and --motion-mask, every one applied by a reload.
#ifndef TWINCAM_SERVE_MOTION_OPTIONS_H
#define TWINCAM_SERVE_MOTION_OPTIONS_H

#include <string>
#include <vector>

#include "detector.h"
#include "front_end.h"

namespace twincam::serve {

struct MotionOptions : FrontEndOptions {
    bool on = true;
    int fps = 10;  // analysed frames a second, at most the camera's
    MotionSettings settings;
    std::vector<std::string> maskValues;  // as given

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<MotionOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::vector<std::string> Reloadable() const override {
        return {"--motion", "--motion-sensitivity", "--motion-fps", "--motion-off-after", "--motion-mask"};
    }
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MOTION_OPTIONS_H
