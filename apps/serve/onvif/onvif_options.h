// The ONVIF device's options: --onvif and --discovery, on or off. The
// device and discovery are started by front_ends.cpp, since they name the
// HTTP and RTSP sides' ports.
#ifndef TWINCAM_SERVE_ONVIF_OPTIONS_H
#define TWINCAM_SERVE_ONVIF_OPTIONS_H

#include "front_end.h"

namespace twincam::serve {

struct OnvifOptions : FrontEndOptions {
    bool on = true;
    bool discovery = true;  // only with the device
    int subscriptions = 10;  // event subscriptions live at once
    static constexpr int kDiscoveryPort = 3702;  // WS-Discovery's

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<OnvifOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::string Unbuilt(const CLI::App &app) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &, std::string *) const override { return nullptr; }
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ONVIF_OPTIONS_H
