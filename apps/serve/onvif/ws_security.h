// ONVIF's sign-in: a WS-Security UsernameToken in the request's header,
// proved by a password digest, Base64(SHA-1(nonce + created + password)),
// or by the password itself where TLS hides it. A token made more than
// five minutes from the server's clock, or whose nonce has passed within
// that window, is refused: a token seen on the wire cannot be sent again.
#ifndef TWINCAM_SERVE_WS_SECURITY_H
#define TWINCAM_SERVE_WS_SECURITY_H

#include <chrono>
#include <deque>
#include <set>
#include <mutex>
#include <optional>
#include <string>

#include "sign_in.h"
#include "soap_request.h"

namespace twincam::serve {

class UsernameTokens {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::minutes kWindow{5};
    static constexpr size_t kMostNonces = 16384;  // within the window; past it the oldest go

    struct Verdict {
        bool passed = false;
        std::string why;  // when refused, for the fault's reason
    };

    // Whether the token signs in one of signIn's device users; a failure
    // counts toward the client's address throttle, as every sign-in's does.
    Verdict Check(const std::optional<SoapRequest::Token> &token, bool tls, const std::string &address,
                  SignIn &signIn, Clock::time_point now);

private:
    // Whether the nonce has passed within the window; Keep adds it, false when it was there.
    bool Seen(const std::string &nonce);
    bool Keep(const std::string &nonce, Clock::time_point now);

    std::mutex mutex_;
    std::set<std::string> nonces_;
    std::deque<std::pair<Clock::time_point, std::string>> order_;  // oldest first, to forget them
};

// A UsernameToken's time (xsd:dateTime in UTC: "2026-12-13T09:14:28.123Z"); nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> ParseCreated(const std::string &text);
// Base64(SHA-1(nonce + created + password)), the nonce as its bytes.
std::string PasswordDigest(const std::string &nonce, const std::string &created, const std::string &password);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WS_SECURITY_H
