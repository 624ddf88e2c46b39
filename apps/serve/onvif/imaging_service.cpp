// Imaging (ver20), read-only: the picture is the camera's as it comes, so
// each video source tells fixed settings, and options that allow only
// them; a recorder that reads them when it adds the camera finds them.
#include "channel_names.h"
#include "onvif_ops.h"

namespace twincam::serve {
namespace {

constexpr int kFixed = 50;  // the middle of each level's 0 to 100
const char *const kLevels[] = {"tt:Brightness", "tt:ColorSaturation", "tt:Contrast", "tt:Sharpness"};

bool Known(const OnvifCall &call, SoapFault *fault) {
    const std::string token = call.Value("VideoSourceToken");
    for (const OnvifDevice::Camera &c : call.settings.cameras) {
        if (token == ChannelName(c.id)) return true;
    }
    *fault = {400, {"ter:InvalidArgVal", "ter:NoSource"}, "no such video source: '" + token + "'"};
    return false;
}

std::string Settings(const OnvifCall &call, SoapFault *fault) {
    if (!Known(call, fault)) return "";
    std::string levels;
    for (const char *level : kLevels) levels += TextElement(level, kFixed);
    return Element("timg:GetImagingSettingsResponse", Element("timg:ImagingSettings", levels));
}

std::string Options(const OnvifCall &call, SoapFault *fault) {
    if (!Known(call, fault)) return "";
    std::string levels;
    for (const char *level : kLevels) levels += Element(level, TextElement("tt:Min", kFixed) + TextElement("tt:Max", kFixed));
    return Element("timg:GetOptionsResponse", Element("timg:ImagingOptions", levels));
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("timg:GetServiceCapabilitiesResponse", ImagingCapabilities("timg"));
}

}  // namespace

std::string ImagingCapabilities(const char *prefix) {
    return "<" + std::string(prefix) + ":Capabilities ImageStabilization=\"false\" Presets=\"false\" AdaptablePreset=\"false\"/>";
}

const std::vector<OnvifOp> &ImagingOps() {
    static const std::vector<OnvifOp> ops = {
        {"GetImagingSettings", Settings},
        {"GetOptions", Options},
        {"GetServiceCapabilities", ServiceCapabilities},
    };
    return ops;
}

}  // namespace twincam::serve
