// The ONVIF device over the HTTP side: its SOAP at /onvif/device_service
// and /onvif/media_service, the paths clients try first (the device tells
// the services apart by the request).
#ifndef TWINCAM_SERVE_ONVIF_ROUTE_H
#define TWINCAM_SERVE_ONVIF_ROUTE_H

#include <functional>

#include "onvif_device.h"
#include "router.h"

namespace twincam::serve {

// httpPort: the HTTP side's, once it listens; rtspPort 0 without RTSP.
HttpRoute OnvifRoute(const OnvifDevice &device, std::function<int()> httpPort, int rtspPort, bool tls);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ONVIF_ROUTE_H
