/*
 * Makes Digest nonces that need no memory: each is a random 32-hex-digit salt followed by the
 * first 32 hex digits of its HMAC-SHA256 under a secret drawn when the object is made, so Made
 * recognises one by sealing its salt again. DigestResponse hashes the client's fields with MD5 in
 * three steps.
 */
#include "rtsp_digest.h"

#include <glib.h>

namespace twincam::serve {
namespace {

std::string Hex(GChecksumType type, const std::string &text) {
    gchar *sum = g_compute_checksum_for_string(type, text.c_str(), static_cast<gssize>(text.size()));
    std::string hex(sum);
    g_free(sum);
    return hex;
}

std::string RandomHex(int words) {
    std::string hex;
    // Eight hex digits plus the terminator: each pass adds one 32-bit word, so RandomHex(4) gives
    // 32 digits.
    char word[9];
    for (int i = 0; i < words; ++i) {
        g_snprintf(word, sizeof word, "%08x", g_random_int());
        hex += word;
    }
    return hex;
}

}  // namespace

DigestNonces::DigestNonces() : secret_(RandomHex(8)) {}

std::string DigestNonces::Sealed(const std::string &salt) const {
    gchar *mac = g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(secret_.data()),
                                           secret_.size(), salt.c_str(), static_cast<gssize>(salt.size()));
    std::string sealed = salt + std::string(mac).substr(0, 32);
    g_free(mac);
    return sealed;
}

std::string DigestNonces::Make() const { return Sealed(RandomHex(4)); }

bool DigestNonces::Made(const std::string &nonce) const {
    // 32 digits of salt plus 32 of seal; any other length is refused before hashing.
    return nonce.size() == 64 && Sealed(nonce.substr(0, 32)) == nonce;
}

std::string DigestResponse(const std::string &user, const std::string &realm, const std::string &password,
                           const std::string &method, const std::string &uri, const std::string &nonce) {
    const std::string ha1 = Hex(G_CHECKSUM_MD5, user + ":" + realm + ":" + password);
    const std::string ha2 = Hex(G_CHECKSUM_MD5, method + ":" + uri);
    return Hex(G_CHECKSUM_MD5, ha1 + ":" + nonce + ":" + ha2);
}

}  // namespace twincam::serve
