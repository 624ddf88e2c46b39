// MQTT's options: --mqtt URL (its password also from $TWINCAM_MQTT_PASSWORD
// or --mqtt-password-file), --mqtt-prefix, --mqtt-discovery-prefix,
// --mqtt-ca and --mqtt-snapshot-every.
#ifndef TWINCAM_SERVE_MQTT_OPTIONS_H
#define TWINCAM_SERVE_MQTT_OPTIONS_H

#include <string>

#include "front_end.h"
#include "mqtt_service.h"

namespace twincam::serve {

struct MqttOptions : FrontEndOptions {
    std::string url;  // as given
    MqttBroker broker;
    std::string passwordFile;
    std::string prefix;  // default: twincam/<the device's serial>
    std::string discoveryPrefix = "homeassistant";
    std::string ca;  // mqtts: the CA file; the system's store without it
    double snapshotEverySeconds = 10;

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<MqttOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::string Unbuilt(const CLI::App &app) const override;
    void AddFigures(FigureTable &table) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MQTT_OPTIONS_H
