/*
 * Registers WebRTC's three command-line options with CLI11 and turns them into the settings the
 * WebRTC front end starts with. --webrtc and --webrtc-ports are stored by callbacks. The port
 * range is validated by the same ParsePorts first, so the callback's own parse sees only good
 * text. Check tests --stun after parsing. Unbuilt names options given to a build that cannot serve
 * them. Start makes the server only when on.
 */
#include "webrtc_options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "url_host.h"
#include "webrtc_figures.h"
#include "webrtc_service.h"

namespace twincam::serve {
namespace {

// MIN-MAX, two or more ports within 1024-65535.
bool ParsePorts(const std::string &text, int *low, int *high) {
    // Trailing characters fill %c and make the count 3. So "5000-5001" passes, while "5000-5001x"
    // is refused, and so is "5000-5000", since high must exceed low.
    char end = 0;
    return std::sscanf(text.c_str(), "%d-%d%c", low, high, &end) == 2 && *low >= 1024 && *high <= 65535 &&
           *high >= *low + 1;
}

}  // namespace

void WebRtcOptions::Add(CLI::App &app) {
    app.add_option_function<std::string>("--webrtc", [this](const std::string &value) { on = value == "on"; },
                                          "H.264 to browsers over WebRTC at POST /whep/<ID> (WHEP): on or off")
        ->check(CLI::IsMember({"on", "off"}))
        ->default_str("on");
    app.add_option("--stun", stun, "HOST:PORT of a STUN server, for WebRTC peers beyond a NAT (default: host "
                   "candidates on the --listen address alone)");
    app.add_option_function<std::string>("--webrtc-ports", [this](const std::string &ports) { ParsePorts(ports, &minPort, &maxPort); },
                                          "MIN-MAX: the UDP ports WebRTC sessions use, for a firewall (default: any)")
        ->check(CLI::Validator(
            [](std::string &ports) {
                int low = 0, high = 0;
                return ParsePorts(ports, &low, &high) ? ""
                                                      : "'" + ports + "' is not MIN-MAX, two or more ports within 1024-65535";
            },
            "MIN-MAX"));
}

std::string WebRtcOptions::Check(const CLI::App &, const CommonOptions &) {
    std::string host;
    int port = 0;
    // A STUN server needs an explicit port, so a HOST:PORT that parses with port 0 is refused too.
    if (!stun.empty() && (!ParseListen(stun, &host, &port) || port == 0)) return "--stun: '" + stun + "' is not HOST:PORT";
    return "";
}

std::string WebRtcOptions::Unbuilt(const CLI::App &app) const {
    for (const char *option : {"--webrtc", "--stun", "--webrtc-ports"}) {
        // --webrtc counts as wanted only when given as on, so "--webrtc off" never fails on a
        // build without WebRTC.
        const bool wanted = app.count(option) > 0 && (std::string(option) != "--webrtc" || on);
        if (std::string why = serve::Unbuilt(wanted, option, WebRtcMissing()); !why.empty()) return why;
    }
    return "";
}

void WebRtcOptions::AddFigures(FigureTable &table) const { AddWebRtcFigures(table); }

std::unique_ptr<FrontEnd> WebRtcOptions::Start(const FrontEndContext &context, std::string *) const {
    if (!on) return nullptr;
    // The settings are, in order, host, stun, minPort and maxPort. The host is the one the HTTP
    // side listens on.
    return StartWebRtc(context.channels, {context.host, stun, minPort, maxPort});
}

}  // namespace twincam::serve
