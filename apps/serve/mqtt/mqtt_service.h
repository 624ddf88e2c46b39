// The MQTT publisher, as the options start it (mosquitto_publisher.cpp; a
// stand-in where libmosquitto was not found).
#ifndef TWINCAM_SERVE_MQTT_SERVICE_H
#define TWINCAM_SERVE_MQTT_SERVICE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels.h"
#include "event_bus.h"
#include "front_end.h"
#include "home_assistant.h"

namespace twincam::serve {

struct MqttBroker {
    bool tls = false;
    std::string user, password, host;
    int port = 1883;
    // mqtt(s)://[USER@]HOST:PORT, the password never in it.
    std::string Masked() const;
};

// mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://; false, with *error, for anything else.
bool ParseBroker(const std::string &url, MqttBroker *broker, std::string *error);

struct MqttSettings {
    MqttBroker broker;
    std::string ca;
    std::string prefix, discoveryPrefix;
    HaDevice device;
    std::vector<int> cameras;
    double snapshotEverySeconds = 10;
    double reopenMaxSeconds = 5;
};

// The figures of the one publisher a server has.
struct MqttFigures {
    std::atomic<bool> connected{false};
    std::atomic<long> reconnects{0}, published{0}, dropped{0};
    std::mutex mutex;
    std::string broker;  // masked; "" without MQTT
};
MqttFigures &TheMqttFigures();

// What this build lacks for MQTT, as the package to build with; "" when it has it.
std::string MqttMissing();

std::unique_ptr<FrontEnd> StartMqtt(Channels &channels, EventBus &events, MqttSettings settings, std::string *error);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MQTT_SERVICE_H
