/*
 * Answers WS-Discovery over IPv4 multicast. Start picks the multicast-capable interfaces that
 * match the --listen host, binds a UDP socket on the discovery port and joins the group on each
 * interface. It then multicasts a Hello and starts a thread running Run. Run reads each datagram
 * with its arrival interface and hands it to Answer, which keeps only Probes that ProbeMatchesUs
 * accepts, applies the shared rate limit in Admit and sends a ProbeMatches back to the sender.
 * Stop ends the thread before multicasting a Bye and closing the socket, so messageNumber_ is only
 * touched by one thread at a time.
 */
#include "discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "log.h"
#include "onvif_ops.h"
#include "soap_request.h"

namespace twincam::serve {
namespace {

// The WS-Discovery group: probes are received on it, and Hello and Bye are sent to it.
constexpr const char *kGroup = "239.255.255.250";
// Prefix of every Action URI sent, and the service a parsed request must name to count as a probe.
constexpr const char *kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr size_t kMaxProbe = 8 * 1024;  // a probe is a few hundred bytes; more is not one
constexpr int kAnswersPerSecond = 20;   // in all: the device amplifies nothing past this
// Advertised in every Hello and ProbeMatch; ProbeMatchesUs accepts exactly these two local names,
// so the two must change together.
constexpr const char *kTypes = "dn:NetworkVideoTransmitter tds:Device";

// Builds a random identifier in UUID version 4 layout. The third group is a literal 4 followed by
// the low 12 bits of a. The fourth is 0x8000 ORed with the top 14 bits of b, which gives 8000 to
// bfff. The generator is static and seeded once; it is used by Start's thread before Run exists,
// by the Run thread, and by Stop after the join, never two at once.
std::string NewMessageId() {
    static std::mt19937_64 random{std::random_device{}()};
    char id[64];
    const uint64_t a = random(), b = random();
    std::snprintf(id, sizeof id, "urn:uuid:%08llx-%04llx-4%03llx-%04llx-%012llx", static_cast<unsigned long long>(a >> 32),
                  static_cast<unsigned long long>((a >> 16) & 0xffff), static_cast<unsigned long long>(a & 0xfff),
                  static_cast<unsigned long long>(0x8000 | (b >> 50)), static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return id;
}

// Joins our scopes with single spaces, the list form d:Scopes takes; no scopes give an empty
// string.
std::string Scopes() {
    std::string scopes;
    for (const std::string &scope : OnvifScopes()) scopes += (scopes.empty() ? "" : " ") + scope;
    return scopes;
}

// The buffer starts empty, so a failed inet_ntop gives "" rather than leftover bytes.
std::string Text(const in_addr &address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// index comes from if_nametoindex and is compared in Answer with the interface IP_PKTINFO reports;
// address picks the multicast interface and goes into XAddrs.
struct Interface {
    unsigned index;
    in_addr address;
};

// The IPv4 interfaces --listen's host names (all for every address) that take multicast.
std::vector<Interface> Interfaces(const std::string &host) {
    // "::" also counts as every address, but any other IPv6 host fails inet_pton and gives no
    // interface, which makes Start fail.
    const bool every = host.empty() || host == "::" || host == "0.0.0.0";
    in_addr wanted{};
    if (!every && inet_pton(AF_INET, host.c_str(), &wanted) != 1) return {};
    std::vector<Interface> found;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return {};
    for (const ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        // Interfaces that are down or without multicast cannot join the group; an interface with
        // several IPv4 addresses is listed once per address.
        if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr;
        if (every || address.s_addr == wanted.s_addr) found.push_back({if_nametoindex(a->ifa_name), address});
    }
    freeifaddrs(all);
    return found;
}

class UdpDiscovery : public Discovery {
public:
    explicit UdpDiscovery(Settings settings) : settings_(std::move(settings)) {}
    ~UdpDiscovery() override { Stop(); }

    bool Start(std::string *why);
    void Stop() override;

private:
    std::string Envelope(const std::string &action, const std::string &relatesTo, const std::string &body);
    std::string Match(const in_addr &local) const;
    void Multicast(const char *what);
    void Run();
    void Answer(const std::string &datagram, const sockaddr_in &from, const in_pktinfo &arrived);
    bool Admit();

    const Settings settings_;
    std::vector<Interface> interfaces_;
    // -1 until Start's socket call and again after Stop; Stop's early return depends on it.
    int fd_ = -1;
    // Set by Stop; Run checks it at least once per 200 ms poll.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int messageNumber_ = 0;  // the thread's once started
    // AppSequence InstanceId: the construction time in seconds, so restarts a second or more apart
    // get different instances, each with MessageNumber restarting at 1.
    const long instance_ = static_cast<long>(std::time(nullptr));
    // Together with answered_, the state of Admit's one-second window; only the Run thread uses
    // it.
    std::chrono::steady_clock::time_point window_{};
    int answered_ = 0;
};

// An empty relatesTo marks an unsolicited Hello or Bye, addressed to the discovery URN. Otherwise
// the message is a reply carrying RelatesTo and the anonymous To. Each call increments
// messageNumber_, so the Hello is number 1 and later messages count up from there.
std::string UdpDiscovery::Envelope(const std::string &action, const std::string &relatesTo, const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:d=\"" +
           std::string(kDiscoveryNs) +
           "\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
           "<env:Header>" +
           TextElement("wsa:MessageID", NewMessageId()) +
           (relatesTo.empty() ? "" : TextElement("wsa:RelatesTo", relatesTo)) +
           TextElement("wsa:To", relatesTo.empty() ? "urn:schemas-xmlsoap-org:ws:2005:04:discovery"
                                                   : "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous") +
           TextElement("wsa:Action", std::string(kDiscoveryNs) + "/" + action) + "<d:AppSequence InstanceId=\"" +
           std::to_string(instance_) + "\" MessageNumber=\"" + std::to_string(++messageNumber_) + "\"/>" +
           "</env:Header><env:Body>" + body + "</env:Body></env:Envelope>";
}

// The device as a probe match or a hello names it, reached at local.
std::string UdpDiscovery::Match(const in_addr &local) const {
    // The scheme follows tls, and the host is the given interface's own address, so each network
    // is told an address on that network's interface.
    const std::string xaddr = std::string(settings_.tls ? "https://" : "http://") + Text(local) + ":" +
                              std::to_string(settings_.httpPort) + "/onvif/device_service";
    return Element("wsa:EndpointReference", TextElement("wsa:Address", settings_.uuid)) + TextElement("d:Types", kTypes) +
           TextElement("d:Scopes", Scopes()) + TextElement("d:XAddrs", xaddr) + TextElement("d:MetadataVersion", 1);
}

// On failure, why names the failed step; a socket opened before that step stays open for Stop to
// close.
bool UdpDiscovery::Start(std::string *why) {
    interfaces_ = Interfaces(settings_.host);
    if (interfaces_.empty()) {
        *why = "no interface of --listen takes multicast";
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets the bind share the port with other discovery listeners on the host.
    // IP_PKTINFO makes recvmsg report the arrival interface that Answer needs.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Bound to the zeroed, any address, so datagrams sent to the group arrive and not only those
    // sent to one local address.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(settings_.port));
    if (bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        *why = "UDP port " + std::to_string(settings_.port) + ": " + std::strerror(errno);
        return false;
    }
    // One joined interface is enough. When none join, errno in the message comes from the last
    // failed join.
    int joined = 0;
    for (const Interface &i : interfaces_) {
        ip_mreq group{};
        inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
        group.imr_interface = i.address;
        joined += setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    if (joined == 0) {
        *why = std::string("joining ") + kGroup + ": " + std::strerror(errno);
        return false;
    }
    // Sent before the thread exists, so Envelope's counter has a single user here.
    Multicast("Hello");
    thread_ = std::thread([this] { Run(); });
    return true;
}

void UdpDiscovery::Stop() {
    // Nothing to undo when Start never opened a socket. It also makes a second Stop, such as the
    // destructor's after an explicit one, do nothing.
    if (fd_ < 0) return;
    stop_ = true;
    if (thread_.joinable()) {
        // The join returns within about one 200 ms poll of stop_ being set. The Bye follows it so
        // that Run no longer touches messageNumber_, and it is sent only when Start succeeded and
        // a Hello went out.
        thread_.join();
        Multicast("Bye");
    }
    close(fd_);
    fd_ = -1;
}

// Hello (or Bye) on every interface, each naming the device by that interface's address.
void UdpDiscovery::Multicast(const char *what) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(settings_.port));
    inet_pton(AF_INET, kGroup, &group.sin_addr);
    for (const Interface &i : interfaces_) {
        // Picks the outgoing interface for each send, so each message leaves on the interface
        // whose address its Hello names.
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &i.address, sizeof i.address);
        // A Bye carries only the endpoint reference; a Hello carries the full match with this
        // interface's XAddrs.
        const std::string body = std::string(what) == "Bye"
                                     ? Element("d:Bye", Element("wsa:EndpointReference", TextElement("wsa:Address", settings_.uuid)))
                                     : Element("d:Hello", Match(i.address));
        const std::string message = Envelope(what, "", body);
        sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    }
}

void UdpDiscovery::Run() {
    // One byte more than kMaxProbe, so an oversized datagram reads as n > kMaxProbe and is dropped
    // instead of being cut to a probe-sized prefix.
    std::vector<char> buffer(kMaxProbe + 1);
    while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // The 200 ms timeout bounds how long Stop waits; timeouts, errors and interrupts just loop
        // back to check stop_.
        if (poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        // Room for the IP_PKTINFO control message.
        char control[256];
        iovec data{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
        // Anything over kMaxProbe is dropped, whether it shows as the extra byte or as MSG_TRUNC.
        if (n <= 0 || static_cast<size_t>(n) > kMaxProbe || (message.msg_flags & MSG_TRUNC)) continue;
        // Stays zeroed when no IP_PKTINFO control message arrived.
        in_pktinfo arrived{};
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            }
        }
        Answer(std::string(buffer.data(), static_cast<size_t>(n)), from, arrived);
    }
}

// At most kAnswersPerSecond answers a second, from whoever they are asked.
bool UdpDiscovery::Admit() {
    // The window is fixed, not sliding: 20 answers at 0.9 s and 20 more at 1.1 s all pass when the
    // window opened at 0, but a 21st within one window gets false. The budget is shared by all
    // senders.
    const auto now = std::chrono::steady_clock::now();
    if (now - window_ >= std::chrono::seconds(1)) {
        window_ = now;
        answered_ = 0;
    }
    return ++answered_ <= kAnswersPerSecond;
}

void UdpDiscovery::Answer(const std::string &datagram, const sockaddr_in &from, const in_pktinfo &arrived) {
    std::string why;
    // Whatever does not parse, belongs to another service or is another operation is dropped
    // before Admit, so it does not use up the answer budget.
    const std::optional<SoapRequest> probe = ParseSoap(datagram, &why);
    if (!probe || probe->service != kDiscoveryNs || probe->operation != "Probe") return;
    // Probes asking for other types or for scopes we lack get nothing.
    if (!ProbeMatchesUs(FirstValue(probe->values, "Types"), FirstValue(probe->values, "Scopes"))) return;
    // Named by the interface it came in on: a sender without an address of its own gives no local one.
    const Interface *in = nullptr;
    for (const Interface &i : interfaces_) {
        // Where an interface has several addresses, the last matching entry wins.
        if (static_cast<int>(i.index) == arrived.ipi_ifindex) in = &i;
    }
    if (in == nullptr || !Admit()) return;
    const in_addr local = in->address;
    // RelatesTo is the probe's MessageID, which also makes Envelope use the anonymous To. The
    // reply goes unicast to the probe's source address and port.
    const std::string answer =
        Envelope("ProbeMatches", FirstValue(probe->header, "MessageID"), Element("d:ProbeMatches", Element("d:ProbeMatch", Match(local))));
    sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
}

}  // namespace

// Each type loses everything up to its first colon. With no colon, find gives npos and npos + 1
// wraps to 0, so the whole word stays and "Device" passes as well as "tds:Device". Empty types and
// empty scopes each match anything.
bool ProbeMatchesUs(const std::string &types, const std::string &scopes) {
    std::istringstream asked(types);
    for (std::string type; asked >> type;) {
        const std::string local = type.substr(type.find(':') + 1);
        if (local != "NetworkVideoTransmitter" && local != "Device") return false;
    }
    std::istringstream wanted(scopes);
    // Every scope asked for must be one of ours or a whole-segment prefix of one; a single
    // unmatched scope rejects the probe.
    for (std::string scope; wanted >> scope;) {
        bool found = false;
        for (const std::string &ours : OnvifScopes()) {
            // RFC 3986 matching by whole segments: "onvif://www.onvif.org/type" takes ".../type/video_encoder".
            found = found || ours == scope || (ours.rfind(scope, 0) == 0 && (scope.back() == '/' || ours[scope.size()] == '/'));
        }
        if (!found) return false;
    }
    return true;
}

// A failed Start is logged and gives nullptr; destroying the failed object then runs Stop, which
// closes any socket Start opened.
std::unique_ptr<Discovery> StartDiscovery(Discovery::Settings settings) {
    auto discovery = std::make_unique<UdpDiscovery>(std::move(settings));
    if (std::string why; !discovery->Start(&why)) {
        Log(Level::kInfo, "no WS-Discovery (%s): recorders add this device by its address", why.c_str());
        return nullptr;
    }
    return discovery;
}

}  // namespace twincam::serve
