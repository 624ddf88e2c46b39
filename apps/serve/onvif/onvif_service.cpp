// The device: a request parsed, its operation found by its namespace and
// name in the services' tables, and answered or refused with a fault.
#include "onvif_device.h"
#include "event_service.h"
#include "onvif_ops.h"
#include "ws_security.h"

namespace twincam::serve {
namespace {

// The device built on the XML parser. It keeps the settings and the state that every request
// shares, the open searches and the used sign-in nonces, in mutable members so that the const
// Handle can change them.
class XmlOnvifDevice : public OnvifDevice {
public:
    explicit XmlOnvifDevice(Settings settings) : settings_(std::move(settings)) {}
    const std::string &uuid() const override { return settings_.uuid; }

    Answer Handle(std::string_view body, const Reached &reached) const override {
        std::string why;
        const std::optional<SoapRequest> request = ParseSoap(body, &why);
        // A body that does not parse as SOAP gets 400 with ter:WellFormed and the parser's reason.
        if (!request) return Fault({400, {"ter:WellFormed"}, why});
        // The event and notification namespaces go to the event service only when one is set;
        // otherwise Find has no table for them and they become ActionNotSupported.
        const bool events = settings_.events != nullptr &&
                            (request->service == OnvifEvents::kNamespace || request->service == OnvifEvents::kNotification);
        const OnvifOp *op = events ? nullptr : Find(*request);
        // An unknown operation is refused before sign-in is checked, so even a caller that has not
        // signed in hears ActionNotSupported rather than NotAuthorized.
        if (op == nullptr && !events) {
            return Fault({500, {"ter:ActionNotSupported"}, "this device does not do " + request->operation});
        }
        if (settings_.signIn != nullptr && request->operation != "GetSystemDateAndTime") {
            if (std::string why = Refused(*request, reached); !why.empty()) {
                return Fault({400, {"ter:NotAuthorized"}, why});
            }
        }
        // Event requests reach the event service only after passing sign-in, with the same
        // reached.
        if (events) return settings_.events->Handle(*request, reached);
        SoapFault fault;
        // Each call gets a fresh OnvifCall over the shared settings and searches_; the op returns
        // its response element, or "" with fault filled.
        const std::string answer = op->answer(OnvifCall{settings_, *request, reached, &searches_}, &fault);
        return answer.empty() ? Fault(fault) : Answer{200, Envelope(answer)};
    }

private:
    // The fault's own status goes out with its envelope, for example 400 for NotAuthorized.
    static Answer Fault(const SoapFault &fault) { return {fault.status, FaultEnvelope(fault)}; }

    // Why the request may not have its answer; "" when its token signs in.
    std::string Refused(const SoapRequest &request, const Reached &reached) const {
        // Without the users it could check, the device tells only the time.
        if (!settings_.signIn->HasDeviceUsers()) {
            // Refused even with a well-formed token, since there are no device users to check it
            // against.
            return "Sender not Authorized: the server asks for a password (--auth-file) that ONVIF's sign-in "
                   "cannot check; give it --device-users, or add this device's cameras by their RTSP addresses";
        }
        // Check gets the TLS state, the client's address and the current time; an empty why means
        // the token signed in.
        return tokens_.Check(request.token, reached.tls, reached.client, *settings_.signIn,
                             UsernameTokens::Clock::now())
            .why;
    }

    static const OnvifOp *Find(const SoapRequest &request) {
        // The table is picked by exact namespace; an unlisted one gives nullptr, the same as an
        // unknown operation.
        const std::vector<OnvifOp> *ops = request.service == kDeviceService ? &DeviceOps()
                                          : request.service == kMediaService ? &MediaOps()
                                          : request.service == kMedia2Service ? &Media2Ops()
                                          : request.service == kImagingService ? &ImagingOps()
                                          : request.service == kRecordingService ? &RecordingOps()
                                          : request.service == kReplayService ? &ReplayOps()
                                          : request.service == kSearchService ? &SearchOps()
                                                                             : nullptr;
        if (ops == nullptr) return nullptr;
        // Linear search; the first entry with the name wins.
        for (const OnvifOp &op : *ops) {
            if (request.operation == op.name) return &op;
        }
        return nullptr;
    }

    const Settings settings_;
    mutable OnvifSearches searches_;  // the recording searches open
    mutable UsernameTokens tokens_;  // the nonces that signed in, shared by every request
};

}  // namespace

// This build has the XML parser, so nothing is missing.
std::string OnvifMissing() { return ""; }

std::unique_ptr<OnvifDevice> MakeOnvifDevice(OnvifDevice::Settings settings) {
    return std::make_unique<XmlOnvifDevice>(std::move(settings));
}

}  // namespace twincam::serve
