// The operations the ONVIF device answers, a table per service: each makes
// its response element from the request and where the client reached the
// server, or fills a fault.
#ifndef TWINCAM_SERVE_ONVIF_OPS_H
#define TWINCAM_SERVE_ONVIF_OPS_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "onvif_device.h"
#include "soap_reply.h"
#include "soap_request.h"

namespace twincam::serve {

// The searches clients began (FindRecordings, FindEvents), each kept until
// it ends or its keep-alive lapses, at most kMost at once, each holding at
// most kMostFound results not yet taken. Safe from any thread.
class OnvifSearches {
public:
    static constexpr size_t kMost = 16;
    static constexpr size_t kMostFound = 500;
    static constexpr int kLongestKeepAlive = 300;  // seconds
    // A new search's token, holding what it found (its first kMostFound); "" while kMost are open.
    std::string Begin(std::chrono::seconds keepAlive, std::vector<std::string> found = {});
    // Whether token names an open search (which it keeps alive), and ends it.
    bool Alive(const std::string &token);
    bool End(const std::string &token);
    // At most `most` of an open search's results, the first not yet taken; *left: how many remain.
    std::vector<std::string> Take(const std::string &token, size_t most, size_t *left);

private:
    struct Search {
        std::chrono::steady_clock::time_point until;
        std::chrono::seconds keepAlive;
        std::vector<std::string> found;
        size_t taken = 0;
    };
    // The open search token names, kept alive; nullptr for none. Under mutex_.
    Search *Touch(const std::string &token);
    void Expire(std::chrono::steady_clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Search> open_;
    uint64_t next_ = 1;
};

struct OnvifCall {
    const OnvifDevice::Settings &settings;
    const SoapRequest &request;
    const OnvifDevice::Reached &reached;
    OnvifSearches *searches = nullptr;
    // The request's value by local name (the first given), or "".
    std::string Value(const char *name) const;
    // Each value of that name, in the order given.
    std::vector<std::string> Values(const char *name) const;
    // "http://HOST:PORT" (or https) as the client reached it.
    std::string Web() const;
    // "rtsp://HOST:PORT" (or rtsps) at the host the client reached.
    std::string Rtsp() const;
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
constexpr const char *kReplayService = "http://www.onvif.org/ver10/replay/wsdl";
constexpr const char *kSearchService = "http://www.onvif.org/ver10/search/wsdl";

const std::vector<OnvifOp> &DeviceOps();
const std::vector<OnvifOp> &MediaOps();
const std::vector<OnvifOp> &Media2Ops();
const std::vector<OnvifOp> &ImagingOps();
const std::vector<OnvifOp> &RecordingOps();
const std::vector<OnvifOp> &ReplayOps();
const std::vector<OnvifOp> &SearchOps();

// The device service's and the media service's capabilities, as GetServices and GetServiceCapabilities give them.
std::string DeviceCapabilities(const char *prefix);
std::string MediaCapabilities(const char *prefix);
std::string Media2Capabilities(const char *prefix);
std::string ImagingCapabilities(const char *prefix);
std::string RecordingCapabilities(const char *prefix, size_t recordings);
std::string ReplayCapabilities(const char *prefix);
std::string SearchCapabilities(const char *prefix);
// The recorded channel a recording token names; -1, with *fault filled (ter:NoRecording), for another.
int RecordingOf(const OnvifCall &call, const std::string &token, SoapFault *fault);
// A recording's source (tt:Source), as its configuration and its search results state it.
std::string RecordingSource(const OnvifCall &call, int channel);

// The scopes the device states, in discovery too.
std::vector<std::string> OnvifScopes();

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ONVIF_OPS_H
