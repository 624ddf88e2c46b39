// Home Assistant's MQTT discovery: the retained configs that make each
// camera appear, without configuration, as a motion sensor, a connectivity
// sensor and an image, all of one device, available while the server's
// status topic says online.
#ifndef TWINCAM_SERVE_HOME_ASSISTANT_H
#define TWINCAM_SERVE_HOME_ASSISTANT_H

#include <string>
#include <vector>

namespace twincam::serve {

struct HaDevice {
    std::string id;       // "twincam_<serial>": the device's, and its entities' unique ids' stem
    std::string name;     // "twincam <host>"
    std::string version;  // the server's
    std::string url;      // the page, where known
};

struct MqttMessage {
    std::string topic, payload;
};

// Where the server publishes under prefix.
std::string StatusTopic(const std::string &prefix);
std::string ChannelTopic(const std::string &prefix, int camera, const char *what);  // "motion", "camera", "snapshot"

// A camera's configs: its motion sensor, its connectivity sensor and its image.
std::vector<MqttMessage> DiscoveryConfigs(const std::string &discoveryPrefix, const std::string &prefix,
                                          const HaDevice &device, int camera);
// The same topics with empty payloads, which remove the entities.
std::vector<MqttMessage> DiscoveryRemovals(const std::string &discoveryPrefix, const HaDevice &device, int camera);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_HOME_ASSISTANT_H
