/*
 * Builds the MQTT messages for Home Assistant's discovery. For each camera there is one config per
 * entity of kEntities at <discovery prefix>/<component>/<device id>/cam<N>_<object>/config. Each
 * config points at its state or image topic, <prefix>/cam<N>/<object>, and at the shared
 * availability topic <prefix>/status. DiscoveryRemovals sends empty payloads to the same config
 * topics, so ConfigTopic is the one place both name them.
 */
#include "home_assistant.h"

#include "figure_text.h"

namespace twincam::serve {

namespace {

struct Entity {
    const char *component;  // "binary_sensor", "image"
    const char *object;     // "motion", "camera", "snapshot"
    const char *name;
};

// Each object is also the last part of its state topic and of its unique_id. DiscoveryConfigs
// picks the fields by object, and anything that is neither "motion" nor "camera" is configured as
// an image.
constexpr Entity kEntities[] = {
    {"binary_sensor", "motion", "motion"},
    {"binary_sensor", "camera", "connected"},
    {"image", "snapshot", "snapshot"},
};

// For example, prefix "ha", device id "abc", camera 0 and the motion entity give
// "ha/binary_sensor/abc/cam0_motion/config".
std::string ConfigTopic(const std::string &discoveryPrefix, const HaDevice &device, int camera, const Entity &e) {
    return discoveryPrefix + "/" + e.component + "/" + device.id + "/cam" + std::to_string(camera) + "_" + e.object +
           "/config";
}

std::string DeviceJson(const HaDevice &device) {
    std::string json = "{\"identifiers\":[" + JsonString(device.id) + "],\"name\":" + JsonString(device.name) +
                       ",\"manufacturer\":\"twincam\",\"model\":\"twincam-serve\",\"sw_version\":" +
                       JsonString(device.version);
    // The configuration URL is left out when none is known.
    if (!device.url.empty()) json += ",\"configuration_url\":" + JsonString(device.url);
    return json + "}";
}

}  // namespace

std::string StatusTopic(const std::string &prefix) { return prefix + "/status"; }

std::string ChannelTopic(const std::string &prefix, int camera, const char *what) {
    return prefix + "/cam" + std::to_string(camera) + "/" + what;
}

std::vector<MqttMessage> DiscoveryConfigs(const std::string &discoveryPrefix, const std::string &prefix,
                                          const HaDevice &device, int camera) {
    std::vector<MqttMessage> configs;
    const std::string cam = "cam" + std::to_string(camera);
    for (const Entity &e : kEntities) {
        const std::string topic = ChannelTopic(prefix, camera, e.object);
        // The unique_id joins device id, camera and object, as in "abc_cam0_motion", so it differs
        // for every camera and entity of a device.
        std::string json = "{\"name\":" + JsonString("Camera " + std::to_string(camera) + " " + e.name) +
                           ",\"unique_id\":" + JsonString(device.id + "_" + cam + "_" + e.object) +
                           ",\"availability_topic\":" + JsonString(StatusTopic(prefix)) +
                           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
        if (std::string(e.object) == "motion") {
            json += ",\"device_class\":\"motion\",\"state_topic\":" + JsonString(topic) +
                    ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\"";
        } else if (std::string(e.object) == "camera") {
            json += ",\"device_class\":\"connectivity\",\"entity_category\":\"diagnostic\",\"state_topic\":" +
                    JsonString(topic) + ",\"payload_on\":\"up\",\"payload_off\":\"down\"";
        } else {
            json += ",\"image_topic\":" + JsonString(topic) + ",\"content_type\":\"image/jpeg\"";
        }
        // The device object goes into every config, and the closing brace ends the JSON opened
        // with the name.
        configs.push_back({ConfigTopic(discoveryPrefix, device, camera, e), json + ",\"device\":" + DeviceJson(device) + "}"});
    }
    return configs;
}

std::vector<MqttMessage> DiscoveryRemovals(const std::string &discoveryPrefix, const HaDevice &device, int camera) {
    std::vector<MqttMessage> removals;
    // An empty payload on a config topic tells discovery to drop that entity.
    for (const Entity &e : kEntities) removals.push_back({ConfigTopic(discoveryPrefix, device, camera, e), ""});
    return removals;
}

}  // namespace twincam::serve
