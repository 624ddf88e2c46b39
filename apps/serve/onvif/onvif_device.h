// The ONVIF device on the HTTP port: the device service and media (ver10)
// that recorders use to add a camera, at /onvif/device_service and
// /onvif/media_service. Each served camera is a video source with two
// profiles, its main and its sub stream. What it answers is read-only:
// any other operation, a Set* among them, is a SOAP fault naming it. With
// sign-in, only the time is told to anyone: the rest needs a WS-Security
// UsernameToken of a --device-users user.
#ifndef TWINCAM_SERVE_ONVIF_DEVICE_H
#define TWINCAM_SERVE_ONVIF_DEVICE_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event.h"
#include "sign_in.h"

namespace twincam::serve {

class OnvifEvents;  // event_service.h

class OnvifDevice {
public:
    // One H.264 stream as a profile states it.
    struct Stream {
        int width = 0, height = 0, fps = 0, bitrateKbps = 0, govLength = 0;
    };
    struct Camera {
        int id = 0;
        Stream main, sub;
    };
    struct Settings {
        std::vector<Camera> cameras;
        std::string version;
        std::string serial, uuid;  // stable across restarts
        // nullptr: everyone. Without device users, whose passwords ONVIF's
        // sign-in needs, only the time is told.
        SignIn *signIn = nullptr;
        OnvifEvents *events = nullptr;  // the event service, where there is one
        // The channels recorded (--record), and whether each records now;
        // no recording service where none is.
        std::vector<int> recorded{};
        std::function<bool(int channel)> recordingNow{};
        // A recorded channel's first and last recorded instants; false where none.
        std::function<bool(int channel, std::chrono::system_clock::time_point *first,
                           std::chrono::system_clock::time_point *last)>
            recordedRange{};
        // The events kept with the recordings from `from` until `to`, oldest first, at most `most`.
        std::function<std::vector<Event>(common::WallClock::time_point from, common::WallClock::time_point to, size_t most)>
            recordedEvents{};
    };
    // Where the client reached the server: every URI an answer carries names it.
    struct Reached {
        std::string host;  // as in a URL: an IPv6 address in brackets
        int httpPort = 0;
        int rtspPort = 0;  // 0: no RTSP
        bool tls = false;
        std::string client{};  // the client's address, which failed sign-ins count against
        std::string path{};    // the path the request was sent to (a subscription's)
    };
    struct Answer {
        int status = 200;
        std::string body;  // a SOAP 1.2 envelope
        // Where the answer comes later (a PullMessages that waits): given
        // who hears it, it answers once, from any thread.
        std::function<void(std::function<void(Answer)>)> later{};
    };
    static constexpr std::string_view kType = "application/soap+xml; charset=utf-8";

    virtual ~OnvifDevice() = default;
    // Its endpoint reference, which discovery names it by.
    virtual const std::string &uuid() const = 0;
    // The answer to a request's body, from any thread.
    virtual Answer Handle(std::string_view body, const Reached &reached) const = 0;
};

// What this build lacks to be an ONVIF device, as the package to build with; "" when it has it.
std::string OnvifMissing();

// The device; nothing where this build has no XML parser.
std::unique_ptr<OnvifDevice> MakeOnvifDevice(OnvifDevice::Settings settings);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ONVIF_DEVICE_H
