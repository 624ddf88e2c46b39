#include "rtsp_options.h"

#include <CLI/CLI.hpp>

#include "rtsp_figures.h"
#include "rtsp_service.h"
#include "url_host.h"

namespace twincam::serve {

void RtspOptions::Add(CLI::App &app) {
    app.add_option("--rtsp", given, "HOST:PORT to serve RTSP on, rtsp://HOST:PORT/cam<ID> (port 0 picks a free "
                   "one), or off (default: --listen's host, port 8554)");
}

std::string RtspOptions::Check(const CLI::App &, const CommonOptions &common) {
    on = given != "off";
    if (given.empty()) {  // beside HTTP: one switch opens both
        host = common.host;
        port = kRtspPort;
    } else if (on && !ParseListen(given, &host, &port)) {
        return "--rtsp: '" + given + "' is not HOST:PORT or off";
    }
    return "";
}

std::string RtspOptions::Unbuilt(const CLI::App &app) const {
    return serve::Unbuilt(app.count("--rtsp") > 0 && on, "--rtsp", RtspMissing());
}

void RtspOptions::AddFigures(FigureTable &table) const { AddRtspFigures(table); }

}  // namespace twincam::serve
