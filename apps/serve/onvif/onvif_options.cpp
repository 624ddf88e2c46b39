/*
 * Registers the ONVIF command-line options and reconciles them after parsing. Add binds --onvif,
 * --discovery and --onvif-subscriptions to the fields, Check turns discovery off whenever the
 * device is off, and Unbuilt reports an option the user turned on that this build cannot serve.
 */
#include "onvif_options.h"

#include <CLI/CLI.hpp>

#include "onvif_device.h"

namespace twincam::serve {

void OnvifOptions::Add(CLI::App &app) {
    // The check limits the value to on or off, so on is true only for "on".
    app.add_option_function<std::string>("--onvif", [this](const std::string &value) { on = value == "on"; },
                                          "An ONVIF device (SOAP at /onvif/device_service) that recorders add the "
                                          "cameras from: on or off")
        ->check(CLI::IsMember({"on", "off"}))
        ->default_str("on");
    app.add_option_function<std::string>("--discovery", [this](const std::string &value) { discovery = value == "on"; },
                                          "WS-Discovery on UDP 3702 of --listen's interfaces, so that recorders find "
                                          "the ONVIF device by themselves: on or off")
        ->check(CLI::IsMember({"on", "off"}))
        ->default_str("on");
    app.add_option("--onvif-subscriptions", subscriptions,
                   "Event subscriptions (pull points and basic ones) the ONVIF device holds at once (default 10)")
        ->check(CLI::Range(1, 100));
}

std::string OnvifOptions::Check(const CLI::App &, const CommonOptions &) {
    // Discovery announces the device, so it goes off with it; for example, --onvif off --discovery
    // on leaves discovery false.
    discovery = discovery && on;
    return "";
}

std::string OnvifOptions::Unbuilt(const CLI::App &app) const {
    // Counts only when the user gave --onvif and left it on, so the default alone raises no
    // complaint; --onvif's reason is reported before --discovery's.
    if (std::string why = serve::Unbuilt(app.count("--onvif") > 0 && on, "--onvif", OnvifMissing()); !why.empty()) {
        return why;
    }
    return serve::Unbuilt(app.count("--discovery") > 0 && discovery, "--discovery", OnvifMissing());
}

}  // namespace twincam::serve
