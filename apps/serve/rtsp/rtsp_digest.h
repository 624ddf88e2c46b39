// RTSP's Digest sign-in (RFC 2617 without qop, as RTSP clients speak it):
// the challenge's nonces, made and recognised without remembering them,
// and the response a client computes from the password.
#ifndef TWINCAM_SERVE_RTSP_DIGEST_H
#define TWINCAM_SERVE_RTSP_DIGEST_H

#include <string>

namespace twincam::serve {

class DigestNonces {
public:
    DigestNonces();  // a secret of this process: nonces of an earlier one are not taken
    // A fresh nonce: a random salt and its keyed hash.
    std::string Make() const;
    // Whether this process made the nonce.
    bool Made(const std::string &nonce) const;

private:
    std::string Sealed(const std::string &salt) const;
    std::string secret_;
};

// MD5(MD5(user:realm:password):nonce:MD5(method:uri)), in lower-case hex.
std::string DigestResponse(const std::string &user, const std::string &realm, const std::string &password,
                           const std::string &method, const std::string &uri, const std::string &nonce);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_DIGEST_H
