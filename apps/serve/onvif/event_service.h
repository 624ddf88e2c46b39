// The ONVIF event service (ver10 events, WS-BaseNotification) on the HTTP
// side, at /onvif/event_service: pull-point subscriptions, whose
// PullMessages waits (holding no thread) until there are messages or its
// timeout, and basic subscriptions, to whose consumer the messages are
// POSTed as Notify. Topics: tns1:VideoSource/MotionAlarm,
// tns1:RuleEngine/CellMotionDetector/Motion and tns1:VideoSource/SignalLoss,
// each a property of a camera: Initialized on subscribing (and at
// SetSynchronizationPoint), then Changed. At most a set number of
// subscriptions live at once, each with a bounded queue that drops its
// oldest (counted as the "onvif" consumer's drops); one not renewed goes at
// its termination time.
#ifndef TWINCAM_SERVE_EVENT_SERVICE_H
#define TWINCAM_SERVE_EVENT_SERVICE_H

#include <memory>
#include <vector>

#include "event_bus.h"
#include "front_end.h"
#include "onvif_device.h"

namespace twincam::serve {

struct SoapRequest;

class OnvifEvents : public FrontEnd {
public:
    static constexpr const char *kNamespace = "http://www.onvif.org/ver10/events/wsdl";
    static constexpr const char *kNotification = "http://docs.oasis-open.org/wsn/b-2";

    // The answer to one of its operations, now or (a PullMessages that waits) later.
    virtual OnvifDevice::Answer Handle(const SoapRequest &request, const OnvifDevice::Reached &reached) = 0;
    // Its capabilities, as GetServices and the service's GetServiceCapabilities give them.
    virtual std::string Capabilities(const char *prefix) const = 0;
};

// The service for cameras, publishing what events tells; nothing where
// this build has no ONVIF device.
std::unique_ptr<OnvifEvents> MakeOnvifEvents(EventBus &events, std::vector<int> cameras, int maxSubscriptions);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_EVENT_SERVICE_H
