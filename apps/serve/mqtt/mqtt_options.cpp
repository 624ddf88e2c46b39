/*
 * Turns the --mqtt options into a running publisher. Add registers the flags. Check parses the URL
 * into broker, gathers the password and settles the prefix, and it must run before Start, which
 * builds MqttSettings from those checked fields and hands them to StartMqtt. TheMqttFigures holds
 * the counters the publisher updates, and AddFigures reports them as metrics and as a server JSON
 * member.
 */
#include "mqtt_options.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "device_identity.h"
#include "figure_table.h"
#include "figure_text.h"
#include "mqtt_service.h"

namespace twincam::serve {

std::string MqttBroker::Masked() const {
    return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") +
           (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseBroker(const std::string &url, MqttBroker *broker, std::string *error) {
    MqttBroker b;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        b.tls = true;
        // mqtts defaults to 8883, while mqtt keeps MqttBroker's 1883 unless a port is given.
        b.port = 8883;
        rest = url.substr(8);
    } else {
        *error = "it is mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last '@' splits the credentials from the host and the first ':' splits the user from the
    // password, so a password may hold '@' or ':': "u:p@ss@h" gives user "u", password "p@ss" and
    // host "h".
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string who = rest.substr(0, at);
        const size_t colon = who.find(':');
        b.user = who.substr(0, colon);
        if (colon != std::string::npos) b.password = who.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    std::string host = rest;
    // A colon counts as the port separator only when no ']' follows it: "[::1]:1884" takes port
    // 1884, while in "[::1]" the last colon comes before ']', so the whole of it is the host.
    if (const size_t colon = rest.rfind(':'); colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        char *end = nullptr;
        const long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
        // strtol must read at least one digit and the rest must end there, so "h:" and "h:80x" are
        // refused, as are 0 and 65536.
        if (end == rest.c_str() + colon + 1 || *end != '\0' || port < 1 || port > 65535) {
            *error = "the port in '" + b.Masked() + "' is not 1-65535";
            return false;
        }
        b.port = static_cast<int>(port);
        host = rest.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Anything after the host, such as a path or a query, leaves one of these characters in it and
    // is refused rather than dropped.
    if (host.empty() || host.find_first_of("/ ?#") != std::string::npos) {
        *error = "no host in it: it is mqtt://[USER[:PASSWORD]@]HOST[:PORT]";
        return false;
    }
    b.host = host;
    *broker = b;
    return true;
}

MqttFigures &TheMqttFigures() {
    // A function-local static, made on first call, is the one instance shared by the publisher's
    // threads and the metrics callbacks.
    static MqttFigures figures;
    return figures;
}

void MqttOptions::Add(CLI::App &app) {
    app.add_option("--mqtt", url,
                   "mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...: tell the events, each camera's state and a "
                   "snapshot at each motion to this broker, with Home Assistant's discovery (the password may "
                   "instead come from $TWINCAM_MQTT_PASSWORD or --mqtt-password-file)");
    app.add_option("--mqtt-password-file", passwordFile, "A file whose first line is the broker's password")
        ->check(CLI::ExistingFile);
    app.add_option("--mqtt-prefix", prefix, "The topics' prefix (default: twincam/<the device's serial>)");
    app.add_option("--mqtt-discovery-prefix", discoveryPrefix,
                   "Home Assistant's discovery prefix (default homeassistant)");
    app.add_option("--mqtt-ca", ca, "mqtts: the CA certificates (PEM) the broker's is checked against (default: the "
                   "system's)")
        ->check(CLI::ExistingFile);
    app.add_option("--mqtt-snapshot-every", snapshotEverySeconds,
                   "Seconds between a camera's snapshots while its motion lasts (default 10)")
        ->check(CLI::Range(1.0, 3600.0));
}

std::string MqttOptions::Check(const CLI::App &, const CommonOptions &) {
    if (url.empty()) return "";
    std::string error;
    if (!ParseBroker(url, &broker, &error)) return "--mqtt: " + error;
    // The password comes from the URL first, then from the file's first line, then from the
    // environment. Each later source is read only while the password is still empty, so an empty
    // first line falls through to the variable.
    if (broker.password.empty() && !passwordFile.empty()) {
        std::ifstream in(passwordFile);
        std::getline(in, broker.password);
    }
    if (broker.password.empty()) {
        if (const char *password = std::getenv("TWINCAM_MQTT_PASSWORD")) broker.password = password;
    }
    if (!broker.password.empty() && broker.user.empty()) {
        return "--mqtt: a password needs a user: mqtt://USER@HOST (the password from $TWINCAM_MQTT_PASSWORD)";
    }
    if (prefix.empty()) prefix = "twincam/" + MachineIdentity().serial;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos) return "--mqtt-prefix: no '+' or '#' in it";
    return "";
}

std::string MqttOptions::Unbuilt(const CLI::App &app) const {
    return serve::Unbuilt(app.count("--mqtt") > 0 && !url.empty(), "--mqtt", MqttMissing());
}

void MqttOptions::AddFigures(FigureTable &table) const {
    table.AddFamilies([](std::string &out, const std::vector<Channel *> &) {
        MqttFigures &f = TheMqttFigures();
        // connected is reported as a gauge of 1 or 0 and the other three as counters; each row
        // becomes a "twincam_mqtt_<row>" family with the help text at the same index.
        const std::pair<const char *, double> rows[] = {{"connected", f.connected.load() ? 1 : 0},
                                                        {"reconnects_total", static_cast<double>(f.reconnects.load())},
                                                        {"published_total", static_cast<double>(f.published.load())},
                                                        {"dropped_total", static_cast<double>(f.dropped.load())}};
        const char *help[] = {"Whether the MQTT broker is connected", "Connections to the MQTT broker made again",
                              "Messages handed to the MQTT broker", "Events and snapshots not told: disconnected or behind"};
        for (size_t i = 0; i < 4; ++i) {
            const std::string name = std::string("twincam_mqtt_") + rows[i].first;
            MetricFamily(out, name.c_str(), i == 0 ? "gauge" : "counter", help[i]);
            out += name + " " + MetricNumber(rows[i].second) + "\n";
        }
    });
    table.AddServerMembers([] {
        MqttFigures &f = TheMqttFigures();
        std::lock_guard<std::mutex> lock(f.mutex);
        // broker stays empty until a publisher stores its masked address, so the server JSON says
        // null until then. The lock keeps the string from being read while it is written.
        if (f.broker.empty()) return std::string(",\"mqtt\":null");
        return ",\"mqtt\":{\"broker\":" + JsonString(f.broker) + ",\"connected\":" +
               (f.connected.load() ? "true" : "false") + "}";
    });
}

std::unique_ptr<FrontEnd> MqttOptions::Start(const FrontEndContext &context, std::string *error) const {
    // With no URL or no event bus there is nothing to publish, and nullptr comes back without an
    // error.
    if (url.empty() || context.events == nullptr) return nullptr;
    char host[256] = "";
    // The buffer starts zeroed and one byte is held back, so the name stays terminated even if it
    // is truncated.
    gethostname(host, sizeof host - 1);
    MqttSettings settings;
    settings.broker = broker;
    settings.ca = ca;
    settings.prefix = prefix;
    settings.discoveryPrefix = discoveryPrefix;
    // The device's url starts empty; the publisher's Announce fills it once the web address is
    // known.
    settings.device = {"twincam_" + MachineIdentity().serial, std::string("twincam ") + host, TWINCAM_VERSION, ""};
    for (Channel *channel : context.channels.all()) {
        // Only cameras get Home Assistant entities; the stereo channel is left out.
        if (channel->id() != kStereoId) settings.cameras.push_back(channel->id());
    }
    settings.snapshotEverySeconds = snapshotEverySeconds;
    settings.reopenMaxSeconds = context.reopenMaxSeconds;
    return StartMqtt(context.channels, *context.events, std::move(settings), error);
}

}  // namespace twincam::serve
