// libFuzzer over the ONVIF device: any body, as a hostile client would POST
// it, parsed and answered. Every answer is a whole SOAP envelope with a
// status the device gives, and nothing the input names is ever read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif_device.h"

namespace {

using twincam::serve::OnvifDevice;

// Both cameras recorded, with an event every minute of the last hour, so that searches find something.
std::unique_ptr<OnvifDevice> Device() {
    using namespace twincam::serve;
    OnvifDevice::Settings settings{
        {{0, {640, 480, 30, 4000, 30}, {480, 360, 15, 600, 15}}, {1, {640, 480, 30, 4000, 30}, {480, 360, 15, 600, 15}}},
        "fuzz", "0123456789abcdef", "urn:uuid:00000000-0000-5000-8000-000000000000", nullptr};
    const auto now = twincam::common::WallClock::now();
    settings.recorded = {0, 1};
    settings.recordedRange = [now](int, auto *first, auto *last) {
        *first = now - std::chrono::hours(1);
        *last = now;
        return true;
    };
    settings.recordedEvents = [now](auto from, auto to, size_t most) {
        std::vector<Event> events;
        for (int m = 60; m > 0 && events.size() < most; --m) {
            const Event event{m % 2 ? EventKind::kMotionStart : EventKind::kMotionEnd, m % 3 ? 0 : 1, now - std::chrono::minutes(m)};
            if (event.time >= from && event.time < to) events.push_back(event);
        }
        return events;
    };
    return MakeOnvifDevice(std::move(settings));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::unique_ptr<OnvifDevice> device = Device();
    const OnvifDevice::Answer answer =
        device->Handle(std::string_view(reinterpret_cast<const char *>(data), size), {"[::1]", 8080, 8554, false, "::1"});
    if (answer.status != 200 && answer.status != 400 && answer.status != 500) __builtin_trap();
    if (answer.body.rfind("<?xml", 0) != 0 || answer.body.find("</env:Envelope>") == std::string::npos) __builtin_trap();
    return 0;
}
