// WebRTC's options: --webrtc on|off, --stun and --webrtc-ports, parsed;
// and the WebRTC front end they start.
#ifndef TWINCAM_SERVE_WEBRTC_OPTIONS_H
#define TWINCAM_SERVE_WEBRTC_OPTIONS_H

#include <string>

#include "front_end.h"

namespace twincam::serve {

struct WebRtcOptions : FrontEndOptions {
    bool on = true;
    std::string stun;         // HOST:PORT, or empty
    int minPort = 0, maxPort = 0;  // the UDP ports sessions use; 0: any

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<WebRtcOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::string Unbuilt(const CLI::App &app) const override;
    void AddFigures(FigureTable &table) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_OPTIONS_H
