/*
 * Parses --rtsp, where off turns RTSP off and any other value must parse as HOST:PORT into host
 * and port. Check then fills an empty host from the common options. Unbuilt counts --rtsp only
 * when it was given and not off.
 */
#include "rtsp_options.h"

#include <CLI/CLI.hpp>

#include "rtsp_figures.h"
#include "rtsp_service.h"
#include "url_host.h"

namespace twincam::serve {

void RtspOptions::Add(CLI::App &app) {
    app.add_option_function<std::string>(
           "--rtsp",
           [this](const std::string &value) {
               on = value != "off";
               if (on) ParseListen(value, &host, &port);
           },
           "HOST:PORT to serve RTSP on, rtsp://HOST:PORT/cam<ID> (port 0 picks a free one), or off (default: "
           "--listen's host, port 8554)")
        ->check(CLI::Validator(
            [](std::string &value) {
                // Throwaway host and port: the validator only checks that the value parses, and an
                // empty result accepts it.
                std::string host;
                int port = 0;
                return value == "off" || ParseListen(value, &host, &port) ? "" : "'" + value + "' is not HOST:PORT or off";
            },
            "HOST:PORT"));
}

std::string RtspOptions::Check(const CLI::App &, const CommonOptions &common) {
    if (host.empty()) host = common.host;  // beside HTTP: one switch opens both
    return "";
}

std::string RtspOptions::Unbuilt(const CLI::App &app) const {
    return serve::Unbuilt(app.count("--rtsp") > 0 && on, "--rtsp", RtspMissing());
}

void RtspOptions::AddFigures(FigureTable &table) const { AddRtspFigures(table); }

}  // namespace twincam::serve
