// The host a URL gives for a listening address, as a client elsewhere can
// use it: a wildcard (every address) becomes this machine's first address
// that is not loopback, and an IPv6 address goes in brackets.
#ifndef TWINCAM_SERVE_URL_HOST_H
#define TWINCAM_SERVE_URL_HOST_H

#include <string>

namespace twincam::serve {

std::string UrlHost(const std::string &bound);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_URL_HOST_H
