// libFuzzer over the ONVIF device: any body, as a hostile client would POST
// it, parsed and answered. Every answer is a whole SOAP envelope with a
// status the device gives, and nothing the input names is ever read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using twincam::serve::OnvifDevice;
    static const std::unique_ptr<OnvifDevice> device = twincam::serve::MakeOnvifDevice(
        {{{0, {640, 480, 30, 4000, 30}, {480, 360, 15, 600, 15}}, {1, {640, 480, 30, 4000, 30}, {480, 360, 15, 600, 15}}},
         "fuzz", "0123456789abcdef", "urn:uuid:00000000-0000-5000-8000-000000000000", nullptr});
    const OnvifDevice::Answer answer =
        device->Handle(std::string_view(reinterpret_cast<const char *>(data), size), {"[::1]", 8080, 8554, false, "::1"});
    if (answer.status != 200 && answer.status != 400 && answer.status != 500) __builtin_trap();
    if (answer.body.rfind("<?xml", 0) != 0 || answer.body.find("</env:Envelope>") == std::string::npos) __builtin_trap();
    return 0;
}
