#include "url_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace twincam::serve {
namespace {

// This machine's first IPv4 address that is not loopback, else its first
// global IPv6 one, else loopback's.
std::string MachineAddress() {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return "127.0.0.1";
    std::string v4, v6;
    char text[INET6_ADDRSTRLEN];
    for (const ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
        if (a->ifa_addr->sa_family == AF_INET && v4.empty()) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
            v4 = text;
        } else if (a->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
            const in6_addr &address = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;
            inet_ntop(AF_INET6, &address, text, sizeof text);
            v6 = text;
        }
    }
    freeifaddrs(all);
    return !v4.empty() ? v4 : !v6.empty() ? v6 : "127.0.0.1";
}

}  // namespace

std::string UrlHost(const std::string &bound) {
    const std::string host = bound.empty() || bound == "0.0.0.0" || bound == "::" ? MachineAddress() : bound;
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Every address: IPv6's wildcard (which takes IPv4 too) where the system has
// IPv6, else IPv4's.
static std::string EveryAddress() {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return "0.0.0.0";
    close(probe);
    return "::";
}

bool ParseListen(const std::string &text, std::string *host, int *port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string name = text.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    } else if (name.find_first_of("[]:") != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    char *end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
    *host = name.empty() ? EveryAddress() : name;
    *port = static_cast<int>(p);
    return true;
}

bool SplitHttpUrl(const std::string &url, std::string *host, int *port, std::string *path) {
    constexpr const char *kScheme = "http://";
    if (url.compare(0, 7, kScheme) != 0 || url.size() < 8 || url[7] == ':') return false;
    const size_t slash = url.find('/', 7);
    const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    const bool bracketed = !authority.empty() && authority.front() == '[';
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string::npos && (!bracketed || colon > authority.find(']'));
    if (!hasPort) {
        *host = bracketed && authority.back() == ']' ? authority.substr(1, authority.size() - 2) : authority;
        *port = 80;
    } else if (!ParseListen(authority, host, port)) {
        return false;
    }
    return !host->empty() && host->find_first_of(" /") == std::string::npos;
}

}  // namespace twincam::serve
