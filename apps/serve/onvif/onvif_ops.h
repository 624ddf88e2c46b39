// The operations the ONVIF device answers, a table per service: each makes
// its response element from the request and where the client reached the
// server, or fills a fault.
#ifndef TWINCAM_SERVE_ONVIF_OPS_H
#define TWINCAM_SERVE_ONVIF_OPS_H

#include <string>
#include <vector>

#include "onvif_device.h"
#include "soap_reply.h"
#include "soap_request.h"

namespace twincam::serve {

struct OnvifCall {
    const OnvifDevice::Settings &settings;
    const SoapRequest &request;
    const OnvifDevice::Reached &reached;
    // The request's value by local name, or "".
    std::string Value(const char *name) const;
    // "http://HOST:PORT" (or https) as the client reached it.
    std::string Web() const;
};

struct OnvifOp {
    const char *name;
    std::string (*answer)(const OnvifCall &call, SoapFault *fault);  // empty with *fault filled
};

constexpr const char *kDeviceService = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char *kMediaService = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char *kMedia2Service = "http://www.onvif.org/ver20/media/wsdl";
constexpr const char *kImagingService = "http://www.onvif.org/ver20/imaging/wsdl";
constexpr const char *kRecordingService = "http://www.onvif.org/ver10/recording/wsdl";

const std::vector<OnvifOp> &DeviceOps();
const std::vector<OnvifOp> &MediaOps();
const std::vector<OnvifOp> &Media2Ops();
const std::vector<OnvifOp> &ImagingOps();
const std::vector<OnvifOp> &RecordingOps();

// The device service's and the media service's capabilities, as GetServices and GetServiceCapabilities give them.
std::string DeviceCapabilities(const char *prefix);
std::string MediaCapabilities(const char *prefix);
std::string Media2Capabilities(const char *prefix);
std::string ImagingCapabilities(const char *prefix);
std::string RecordingCapabilities(const char *prefix, size_t recordings);

// The scopes the device states, in discovery too.
std::vector<std::string> OnvifScopes();

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ONVIF_OPS_H
