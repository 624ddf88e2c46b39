// RTSP's option: --rtsp HOST:PORT or off, beside --listen's host by
// default. The RTSP front end itself is started by front_ends.cpp, since
// the ONVIF device and the watchdog take its port.
#ifndef TWINCAM_SERVE_RTSP_OPTIONS_H
#define TWINCAM_SERVE_RTSP_OPTIONS_H

#include <string>

#include "front_end.h"

namespace twincam::serve {

constexpr int kRtspPort = 8554;

struct RtspOptions : FrontEndOptions {
    bool on = true;
    std::string host;  // empty until checked: --listen's host
    int port = kRtspPort;

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<RtspOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::string Unbuilt(const CLI::App &app) const override;
    void AddFigures(FigureTable &table) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &, std::string *) const override { return nullptr; }
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_OPTIONS_H
