// Built where pugixml was not found: no ONVIF device.
#include "discovery.h"
#include "log.h"
#include "event_service.h"
#include "onvif_device.h"

namespace twincam::serve {

// The package to install; a non-empty result means this build has no device.
std::string OnvifMissing() { return "pugixml (libpugixml-dev)"; }

std::unique_ptr<OnvifDevice> MakeOnvifDevice(OnvifDevice::Settings) {
    // Logs a warning on each call and gives no device; the event service and discovery below
    // likewise give nullptr.
    Log(Level::kWarning, "no ONVIF device: built without %s; install it and build again", OnvifMissing().c_str());
    return nullptr;
}

std::unique_ptr<OnvifEvents> MakeOnvifEvents(EventBus &, std::vector<int>, int) { return nullptr; }

std::unique_ptr<Discovery> StartDiscovery(Discovery::Settings) { return nullptr; }

}  // namespace twincam::serve
