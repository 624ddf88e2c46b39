/*
 * Checks the WS-Security UsernameToken of a request. Check first refuses a missing token or user,
 * then Unfit tests the password type, the transport, the Created time and its skew, and the nonce
 * before any password is compared. SignIn::Prove then runs the comparison: either a byte match of
 * the plain password, or a match against PasswordDigest, which is Base64(SHA-1(nonce bytes +
 * Created + password)). For a digest, the nonce is looked up before the sign-in and stored with
 * Keep after a successful one. The nonces_ set and order_ queue, guarded by mutex_, hold the
 * recently used nonces.
 */
#include "ws_security.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <ctime>

namespace twincam::serve {
namespace {

bool EndsWith(const std::string &text, const char *end) {
    const std::string tail(end);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The bytes of Base64 text; nothing when it is not Base64.
std::optional<std::string> Unbase64(const std::string &text) {
    // gnutls_datum_t takes a non-const pointer; the decoder only reads its input.
    const gnutls_datum_t in{reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                            static_cast<unsigned>(text.size())};
    gnutls_datum_t out{};
    if (text.empty() || gnutls_base64_decode2(&in, &out) != 0) return std::nullopt;
    std::string bytes(reinterpret_cast<char *>(out.data), out.size);
    // gnutls allocates out.data, so it is freed once the bytes are copied.
    gnutls_free(out.data);
    return bytes;
}

// What is wrong with the token before its password is looked at; "" when nothing.
std::string Unfit(const SoapRequest::Token &token, bool digest, bool tls, std::chrono::seconds skew) {
    // An absent Type counts as PasswordText.
    const bool text = token.passwordType.empty() || EndsWith(token.passwordType, "#PasswordText");
    if (!digest && !text) return "the password's Type is neither PasswordDigest nor PasswordText";
    if (!digest && !tls) return "a password in the clear is taken over TLS only: send a PasswordDigest";
    if (digest && token.created.empty()) return "a PasswordDigest needs its Created";
    if (!token.created.empty() && !ParseCreated(token.created)) return "Created is not a UTC time";
    // The skew is Created minus the device's now. Check passes zero when Created is absent or does
    // not parse.
    if (std::chrono::abs(skew) > UsernameTokens::kWindow) {
        return "Created is " + std::to_string(skew.count()) +
               " s from the device's clock, more than 5 minutes: take the time from GetSystemDateAndTime";
    }
    // This is the only check that the nonce decodes, and Check's callback dereferences Unbase64
    // only after this check has passed.
    if (digest && !Unbase64(token.nonce)) return "a PasswordDigest needs its Nonce, in Base64";
    return "";
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseCreated(const std::string &text) {
    std::tm tm{};
    int used = 0;
    // %n records how many characters were consumed. Requiring 19 forces the exact form
    // YYYY-MM-DDThh:mm:ss with every field at full width.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &used) != 6 || used != 19) {
        return std::nullopt;
    }
    size_t at = 19;
    // Fractional seconds of any length are skipped and ignored. After them only "Z" may follow, so
    // an offset such as "+01:00" is refused.
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    if (text.substr(at) != "Z" || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads tm as UTC, unlike mktime.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string PasswordDigest(const std::string &nonce, const std::string &created, const std::string &password) {
    // Here nonce holds the decoded bytes, not their Base64 text.
    const std::string input = nonce + created + password;
    unsigned char sha1[20];
    gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), sha1);
    const gnutls_datum_t in{sha1, sizeof sha1};
    gnutls_datum_t out{};
    if (gnutls_base64_encode2(&in, &out) != 0) return "";
    std::string text(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

UsernameTokens::Verdict UsernameTokens::Check(const std::optional<SoapRequest::Token> &token, bool tls,
                                              const std::string &address, SignIn &signIn, Clock::time_point now) {
    if (!token || token->user.empty()) {
        return {false, "Sender not Authorized: sign in with a WS-Security UsernameToken of a --device-users user"};
    }
    // Only the ending "#PasswordDigest" is checked; the namespace before the # is not.
    const bool digest = EndsWith(token->passwordType, "#PasswordDigest");
    const std::optional<Clock::time_point> created = ParseCreated(token->created);
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(created.value_or(now) - now);
    std::string why = Unfit(*token, digest, tls, skew);
    // Seen only looks. The nonce is stored by Keep after a successful sign-in, and Keep's insert
    // refuses a nonce that is already kept.
    if (why.empty() && digest && Seen(token->nonce)) why = "this Nonce has been used: make one for each request";
    // When why is set, the callback returns false, so SignIn::Prove handles an unfit token the
    // same way as a wrong password.
    const SignIn::Result result = signIn.Prove(address, token->user, [&](const std::string &password) {
        if (!why.empty()) return false;
        if (!digest) return SameBytes(password, token->password);
        return SameBytes(PasswordDigest(*Unbase64(token->nonce), token->created, password), token->password);
    });
    if (result == SignIn::Result::kThrottled) {
        return {false, "Sender not Authorized: too many failed sign-ins from your address; try again in a minute"};
    }
    // A digest that passes but whose nonce another request has kept in the meantime is refused as
    // a reused nonce.
    if (result == SignIn::Result::kPassed && digest && !Keep(token->nonce, now)) {
        why = "this Nonce has been used: make one for each request";
    } else if (result == SignIn::Result::kPassed) {
        return {true, ""};
    }
    return {false, "Sender not Authorized: " + (why.empty() ? std::string("the user or password is wrong") : why)};
}

bool UsernameTokens::Seen(const std::string &nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    return nonces_.count(nonce) > 0;
}

bool UsernameTokens::Keep(const std::string &nonce, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A nonce older than the window cannot come back: its Created would be stale.
    while (!order_.empty() && (now - order_.front().first > 2 * kWindow || order_.size() >= kMostNonces)) {
        nonces_.erase(order_.front().second);
        order_.pop_front();
    }
    // The insert fails for a duplicate, which Check turns into the used-nonce refusal.
    if (!nonces_.insert(nonce).second) return false;
    order_.emplace_back(now, nonce);
    return true;
}

}  // namespace twincam::serve
