// MQTT's parts apart from a broker: the broker's address (its password
// never shown) and Home Assistant's discovery configs.
#include <gtest/gtest.h>

#include <string>

#include "home_assistant.h"
#include "mqtt_options.h"

using namespace twincam::serve;

TEST(MqttOptions, TheBrokersAddressAndItsPasswordNeverShown) {
    MqttBroker broker;
    std::string error;
    ASSERT_TRUE(ParseBroker("mqtt://cam:s3cret@broker.local:1884", &broker, &error)) << error;
    EXPECT_EQ(broker.user + " " + broker.password + " " + broker.host + " " + std::to_string(broker.port),
              "cam s3cret broker.local 1884");
    EXPECT_EQ(broker.Masked(), "mqtt://cam@broker.local:1884");
    ASSERT_TRUE(ParseBroker("mqtts://[::1]", &broker, &error)) << error;
    EXPECT_TRUE(broker.tls);
    EXPECT_EQ(broker.Masked(), "mqtts://[::1]:8883");
    // A password holding '@' or ':' is taken whole.
    ASSERT_TRUE(ParseBroker("mqtt://u:p@ss:w@h", &broker, &error)) << error;
    EXPECT_EQ(broker.password, "p@ss:w");
    for (const char *bad : {"", "tcp://h", "mqtt://", "mqtt://u:p@", "mqtt://h:0", "mqtt://h:70000", "mqtt://h:x",
                            "mqtt://h/path"}) {
        EXPECT_FALSE(ParseBroker(bad, &broker, &error)) << bad;
        EXPECT_EQ(error.find("p@ss"), std::string::npos);
    }
}

TEST(HomeAssistant, EachCameraIsAMotionAConnectivityAndAnImageEntityOfOneDevice) {
    const HaDevice device{"twincam_0123", "twincam board", "1.2.3", "http://10.0.0.2:8080/"};
    const auto configs = DiscoveryConfigs("homeassistant", "twincam/x", device, 1);
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].topic, "homeassistant/binary_sensor/twincam_0123/cam1_motion/config");
    EXPECT_NE(configs[0].payload.find("\"device_class\":\"motion\",\"state_topic\":\"twincam/x/cam1/motion\""),
              std::string::npos);
    EXPECT_NE(configs[1].payload.find("\"device_class\":\"connectivity\""), std::string::npos);
    EXPECT_EQ(configs[2].topic, "homeassistant/image/twincam_0123/cam1_snapshot/config");
    EXPECT_NE(configs[2].payload.find("\"image_topic\":\"twincam/x/cam1/snapshot\""), std::string::npos);
    for (const auto &c : configs) {
        EXPECT_NE(c.payload.find("\"availability_topic\":\"twincam/x/status\""), std::string::npos);
        EXPECT_NE(c.payload.find("\"identifiers\":[\"twincam_0123\"]"), std::string::npos);
        EXPECT_NE(c.payload.find("\"configuration_url\":\"http://10.0.0.2:8080/\""), std::string::npos);
    }
    const auto removals = DiscoveryRemovals("homeassistant", device, 1);
    ASSERT_EQ(removals.size(), 3u);
    EXPECT_EQ(removals[2].topic, configs[2].topic);
    EXPECT_TRUE(removals[2].payload.empty());
}
