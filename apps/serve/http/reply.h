// A request as the routes see it, and the reply they make: a status with a
// body, a camera's JPEGs as they come, a part of a file, or an offer for
// the camera's WebRTC to answer.
#ifndef TWINCAM_SERVE_REPLY_H
#define TWINCAM_SERVE_REPLY_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_slots.h"

namespace twincam::serve {

class Channel;

// path percent-decoded; range and type its Range and Content-Type headers,
// or empty; body what came with it; local the address the client reached,
// as a URL names it (an IPv6 one in brackets), and remote the client's,
// which its failed sign-ins count against (both for ONVIF alone), or empty;
// args the query's name=value pairs, decoded.
struct Request {
    std::string_view method, path, range, type, body;
    std::string_view local{}, remote{};
    std::vector<std::pair<std::string, std::string>> args{};

    // The query's first value of name, or nothing.
    const std::string *Arg(std::string_view name) const {
        for (const auto &[n, v] : args) {
            if (n == name) return &v;
        }
        return nullptr;
    }
};

// A body the server pulls as the client's socket takes it (an event
// stream): with nothing to send, the client is parked until there is.
class PulledBody {
public:
    virtual ~PulledBody() = default;
    // Up to max bytes into buf: how many, 0 when parked (park() called,
    // wake() kept to be called once when there is more), -1 at the end.
    virtual ssize_t Read(char *buf, size_t max, const std::function<void()> &park, std::function<void()> wake) = 0;
};

struct Reply {
    enum class Body { kFixed, kStream, kSnapshot, kFile, kOffer, kPulled };
    using Answered = std::function<void(Reply)>;
    // Answers an offer once, on any thread (or before it returns).
    using Answerer = std::function<void(Channel *channel, std::string offer, ClientSlot slot, Answered answered)>;
    int status = 200;
    std::string type;
    std::string body;  // kOffer: the SDP offer
    std::vector<std::pair<std::string, std::string>> headers;
    Body kind = Body::kFixed;
    Channel *channel = nullptr;        // for kStream, kSnapshot and kOffer
    bool sub = false;                  // kSnapshot: at the sub stream's size
    std::string file{};                // kFile: the file's path
    long long offset = 0, length = 0;  // kFile: the part sent; kPulled: its length where known (0: not)
    ClientSlot slot{};                 // kStream and kOffer: held until the client goes
    Answerer answerer{};               // kOffer: who answers it
    std::shared_ptr<PulledBody> pulled{};  // kPulled: what is sent
};

// A plain-text reply: every refusal the server gives is one.
inline Reply TextReply(int status, std::string text) {
    return Reply{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// 405, naming the methods the path takes.
inline Reply NotAllowed(const char *allow) {
    Reply reply = TextReply(405, std::string("only ") + allow + "\n");
    reply.headers.emplace_back("Allow", allow);
    return reply;
}

// 503: every client's slot is taken.
inline Reply TooMany() {
    Reply reply = TextReply(503, "too many clients\n");
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
}

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_REPLY_H
