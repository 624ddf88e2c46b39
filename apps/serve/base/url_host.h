// The host a URL gives for a listening address, as a client elsewhere can
// use it: a wildcard (every address) becomes this machine's first address
// that is not loopback, and an IPv6 address goes in brackets.
#ifndef TWINCAM_SERVE_URL_HOST_H
#define TWINCAM_SERVE_URL_HOST_H

#include <string>

namespace twincam::serve {

std::string UrlHost(const std::string &bound);

// HOST:PORT, [IPV6]:PORT, or :PORT for every address (IPv6's wildcard,
// which takes IPv4 too, where the system has IPv6): false when it is none.
bool ParseListen(const std::string &text, std::string *host, int *port);

// http://HOST[:PORT][/PATH] (an IPv6 HOST in brackets): its host (without
// them), port (80 where none is given) and path ("/" where none is); false
// for another scheme or a HOST missing.
bool SplitHttpUrl(const std::string &url, std::string *host, int *port, std::string *path);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_URL_HOST_H
