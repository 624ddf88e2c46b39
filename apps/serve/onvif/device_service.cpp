// The device service: who the device is, what it can, where it is.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "clock_state.h"
#include "event_service.h"
#include "onvif_ops.h"

namespace twincam::serve {

// Gives the attribute form of the device service's capabilities, which GetServices and
// GetServiceCapabilities share. Its values match the element form that GetCapabilities builds:
// IPv6 and discovery Bye are supported, and the rest are not.
std::string DeviceCapabilities(const char *prefix) {
    const std::string p(prefix);
    return Element(p + ":Capabilities",
                   "<" + p + ":Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"true\" DynDNS=\"false\"/>"
                   "<" + p + ":Security UsernameToken=\"false\" HttpDigest=\"false\"/>"
                   "<" + p + ":System DiscoveryResolve=\"false\" DiscoveryBye=\"true\" RemoteDiscovery=\"false\" "
                   "SystemBackup=\"false\" SystemLogging=\"false\" FirmwareUpgrade=\"false\"/>");
}

namespace {

// Always reports UTC, with TZ "UTC0" and no daylight saving, so a client needs no time-zone rules
// to read it. The type is NTP only while ReadClockState says the clock is synchronized, and Manual
// otherwise.
std::string SystemDateAndTime(const OnvifCall &, SoapFault *) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r writes into the local tm rather than into a shared static, so concurrent requests
    // cannot overwrite each other's fields.
    gmtime_r(&now, &utc);
    const std::string time = TextElement("tt:Hour", utc.tm_hour) + TextElement("tt:Minute", utc.tm_min) +
                             TextElement("tt:Second", utc.tm_sec);
    // struct tm counts years from 1900 and months from 0, hence the two offsets; the day of the
    // month is already 1-based.
    const std::string date = TextElement("tt:Year", utc.tm_year + 1900) + TextElement("tt:Month", utc.tm_mon + 1) +
                             TextElement("tt:Day", utc.tm_mday);
    return Element("tds:GetSystemDateAndTimeResponse",
                   Element("tds:SystemDateAndTime",
                           TextElement("tt:DateTimeType", ReadClockState().synchronized ? "NTP" : "Manual") + Flag("tt:DaylightSavings", false) +
                               Element("tt:TimeZone", TextElement("tt:TZ", "UTC0")) +
                               Element("tt:UTCDateTime", Element("tt:Time", time) + Element("tt:Date", date))));
}

// Manufacturer, model and hardware id are fixed strings; only the firmware version and the serial
// come from the server's settings.
std::string DeviceInformation(const OnvifCall &call, SoapFault *) {
    return Element("tds:GetDeviceInformationResponse",
                   TextElement("tds:Manufacturer", "twincam") + TextElement("tds:Model", "twincam-serve") +
                       TextElement("tds:FirmwareVersion", call.settings.version) +
                       TextElement("tds:SerialNumber", call.settings.serial) + TextElement("tds:HardwareId", "twincam"));
}

std::string Capabilities(const OnvifCall &call, SoapFault *) {
    // Every XAddr is built from call.Web(), so each service address points back through the
    // address the request reached. The device section declares version 2.60, the same version
    // GetServices gives every service.
    const std::string device =
        TextElement("tt:XAddr", call.Web() + "/onvif/device_service") +
        Element("tt:Network", Flag("tt:IPFilter", false) + Flag("tt:ZeroConfiguration", false) +
                                  Flag("tt:IPVersion6", true) + Flag("tt:DynDNS", false)) +
        Element("tt:System", Flag("tt:DiscoveryResolve", false) + Flag("tt:DiscoveryBye", true) +
                                 Flag("tt:RemoteDiscovery", false) + Flag("tt:SystemBackup", false) +
                                 Flag("tt:SystemLogging", false) + Flag("tt:FirmwareUpgrade", false) +
                                 Element("tt:SupportedVersions", TextElement("tt:Major", 2) + TextElement("tt:Minor", 60)));
    // Streaming is over RTP through TCP or RTSP-interleaved TCP only, and multicast is declared
    // unsupported.
    const std::string media =
        TextElement("tt:XAddr", call.Web() + "/onvif/media_service") +
        Element("tt:StreamingCapabilities",
                Flag("tt:RTPMulticast", false) + Flag("tt:RTP_TCP", true) + Flag("tt:RTP_RTSP_TCP", true));
    // The event service, where there is one: pull points, and basic subscriptions (not the policy ones).
    const std::string events =
        call.settings.events == nullptr
            ? ""
            : Element("tt:Events", TextElement("tt:XAddr", call.Web() + "/onvif/event_service") +
                                       Flag("tt:WSSubscriptionPolicySupport", false) + Flag("tt:WSPullPointSupport", true) +
                                       Flag("tt:WSPausableSubscriptionManagerInterfaceSupport", false));
    const std::string imaging = Element("tt:Imaging", TextElement("tt:XAddr", call.Web() + "/onvif/imaging_service"));
    // Where it records: recording, search and (with RTSP) replay.
    std::string recorded;
    // Recording, search and replay go under tt:Extension, and only when something is recorded.
    // Replay is listed only for a nonzero rtspPort.
    if (!call.settings.recorded.empty()) {
        recorded = Element("tt:Recording", TextElement("tt:XAddr", call.Web() + "/onvif/recording_service") +
                                               Flag("tt:ReceiverSource", false) + Flag("tt:MediaProfileSource", true) +
                                               Flag("tt:DynamicRecordings", false) + Flag("tt:DynamicTracks", false) +
                                               TextElement("tt:MaxStringLength", 64)) +
                   Element("tt:Search", TextElement("tt:XAddr", call.Web() + "/onvif/search_service") +
                                            Flag("tt:MetadataSearch", false)) +
                   (call.reached.rtspPort != 0
                        ? Element("tt:Replay", TextElement("tt:XAddr", call.Web() + "/onvif/replay_service"))
                        : "");
        recorded = Element("tt:Extension", recorded);
    }
    return Element("tds:GetCapabilitiesResponse", Element("tds:Capabilities", Element("tt:Device", device) + events + imaging +
                                                                                  Element("tt:Media", media) + recorded));
}

std::string Services(const OnvifCall &call, SoapFault *) {
    // Only the exact text "true" asks for the capabilities; "1" or "True" leave them out.
    const bool capabilities = call.Value("IncludeCapability") == "true";
    std::string services;
    // The four services listed here are always served. The event, recording, search and replay
    // entries are appended under the same conditions GetCapabilities uses, so both answers list
    // the same set.
    std::vector<std::pair<const char *, const char *>> served = {{kDeviceService, "/onvif/device_service"},
                                                                 {kMediaService, "/onvif/media_service"},
                                                                 {kMedia2Service, "/onvif/media2_service"},
                                                                 {kImagingService, "/onvif/imaging_service"}};
    if (call.settings.events != nullptr) served.emplace_back(OnvifEvents::kNamespace, "/onvif/event_service");
    if (!call.settings.recorded.empty()) {
        served.emplace_back(kRecordingService, "/onvif/recording_service");
        served.emplace_back(kSearchService, "/onvif/search_service");
        if (call.reached.rtspPort != 0) served.emplace_back(kReplayService, "/onvif/replay_service");
    }
    for (const auto &[ns, path] : served) {
        // Each namespace picks its own capability builder and prefix, and recording's builder also
        // gets the number of recorded entries. The last branch is reached only by the event entry,
        // which is pushed only when settings.events is set, so the pointer it calls through is
        // non-null there.
        const std::string caps = ns == kDeviceService    ? DeviceCapabilities("tds")
                                 : ns == kMediaService   ? MediaCapabilities("trt")
                                 : ns == kMedia2Service  ? Media2Capabilities("tr2")
                                 : ns == kImagingService ? ImagingCapabilities("timg")
                                 : ns == kRecordingService ? RecordingCapabilities("trc", call.settings.recorded.size())
                                 : ns == kSearchService ? SearchCapabilities("tse")
                                 : ns == kReplayService ? ReplayCapabilities("trp")
                                                         : call.settings.events->Capabilities("tev");
        services += Element("tds:Service", TextElement("tds:Namespace", ns) + TextElement("tds:XAddr", call.Web() + path) +
                                               (capabilities ? Element("tds:Capabilities", caps) : "") +
                                               Element("tds:Version", TextElement("tt:Major", 2) + TextElement("tt:Minor", 60)));
    }
    return Element("tds:GetServicesResponse", services);
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("tds:GetServiceCapabilitiesResponse", DeviceCapabilities("tds"));
}

std::string Scopes(const OnvifCall &, SoapFault *) {
    std::string scopes;
    for (const std::string &scope : OnvifScopes()) {
        // Every scope is declared Fixed.
        scopes += Element("tds:Scopes", TextElement("tt:ScopeDef", "Fixed") + TextElement("tt:ScopeItem", scope));
    }
    return Element("tds:GetScopesResponse", scopes);
}

std::string Hostname(const OnvifCall &, SoapFault *) {
    char name[256] = "";
    // The buffer starts zeroed and one byte is withheld, so the name stays terminated even when it
    // is truncated; it is reported as not coming from DHCP.
    gethostname(name, sizeof name - 1);
    return Element("tds:GetHostnameResponse",
                   Element("tds:HostnameInformation", Flag("tt:FromDHCP", false) + TextElement("tt:Name", name)));
}

// Each interface that is up and not loopback, with its hardware address and IPv4 addresses.
std::string NetworkInterfaces(const OnvifCall &, SoapFault *) {
    ifaddrs *all = nullptr;
    // If the interfaces cannot be listed, an empty response is sent rather than a fault.
    if (getifaddrs(&all) != 0) return Element("tds:GetNetworkInterfacesResponse", "");
    // getifaddrs yields one entry per address of an interface. Keying by name merges these into
    // one record per interface, and the map orders the output by name.
    std::map<std::string, std::pair<std::string, std::string>> found;  // name: hardware address, IPv4 config
    for (const ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        // Entries with no address, loopback interfaces and interfaces that are down are skipped
        // before a record is made for them.
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
        // operator[] creates the record on first sight, so an up interface with only a hardware
        // address still appears, with an empty IPv4 part.
        auto &[hw, v4] = found[a->ifa_name];
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
            // The record is cleared first, so a second packet entry replaces the address rather
            // than appending to it. At most 8 octets are printed, each as two hex digits joined by
            // colons; a 6-octet Ethernet address gives six pairs.
            hw.clear();
            for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
                char octet[4];
                std::snprintf(octet, sizeof octet, "%02x", ll->sll_addr[i]);
                hw += (i > 0 ? ":" : "") + std::string(octet);
            }
        } else if (a->ifa_addr->sa_family == AF_INET && a->ifa_netmask != nullptr) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
            const int prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
            // Each IPv4 address of the interface adds its own Manual entry, so an interface with
            // two addresses lists both.
            v4 += Element("tt:Manual", TextElement("tt:Address", text) + TextElement("tt:PrefixLength", prefix));
        }
    }
    // The names and addresses were copied into strings before this, so freeing the list leaves
    // found intact.
    freeifaddrs(all);
    std::string interfaces;
    for (const auto &[name, config] : found) {
        // The name is escaped for use inside the token attribute. Enabled is always true, because
        // only interfaces that are up are kept, while IPv4's Enabled is true only when an address
        // was found.
        interfaces += Element("tds:NetworkInterfaces token=\"" + XmlEscape(name) + "\"",
                              Flag("tt:Enabled", true) +
                                  Element("tt:Info", TextElement("tt:Name", name) + TextElement("tt:HwAddress", config.first)) +
                                  Element("tt:IPv4", Flag("tt:Enabled", !config.second.empty()) +
                                                         Element("tt:Config", config.second + Flag("tt:DHCP", false))));
    }
    return Element("tds:GetNetworkInterfacesResponse", interfaces);
}

}  // namespace

// The table is built once, on first use, and maps each operation name to its handler. All eight
// handlers ignore the fault argument and always return a response.
const std::vector<OnvifOp> &DeviceOps() {
    static const std::vector<OnvifOp> ops = {
        {"GetSystemDateAndTime", SystemDateAndTime}, {"GetDeviceInformation", DeviceInformation},
        {"GetCapabilities", Capabilities},           {"GetServices", Services},
        {"GetServiceCapabilities", ServiceCapabilities}, {"GetScopes", Scopes},
        {"GetHostname", Hostname},                   {"GetNetworkInterfaces", NetworkInterfaces},
    };
    return ops;
}

}  // namespace twincam::serve
