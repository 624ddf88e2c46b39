// Built where libmosquitto was not found: no MQTT.
#include "mqtt_service.h"

namespace twincam::serve {

std::string MqttMissing() { return "libmosquitto (libmosquitto-dev)"; }

std::unique_ptr<FrontEnd> StartMqtt(Channels &, EventBus &, MqttSettings, std::string *) { return nullptr; }

}  // namespace twincam::serve
