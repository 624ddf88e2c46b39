// A Notify as a basic subscription's consumer receives it: one SOAP POST
// to its http:// address, within a deadline, on the caller's thread.
#ifndef TWINCAM_SERVE_NOTIFY_POST_H
#define TWINCAM_SERVE_NOTIFY_POST_H

#include <chrono>
#include <string>

namespace twincam::serve {

// Whether the consumer at url answered 2xx; *why says what failed.
bool PostNotify(const std::string &url, const std::string &body, std::chrono::milliseconds deadline, std::string *why);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_NOTIFY_POST_H
