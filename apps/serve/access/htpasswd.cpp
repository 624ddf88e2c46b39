/*
 * Holds the users of an htpasswd file and checks their passwords. Parse keeps only hashes that the
 * system's crypt accepts as bcrypt. Check rehashes the offered password with the stored hash as
 * salt and compares the two, and each password that passes is kept in verified_, where Known later
 * finds it without a bcrypt.
 */
#include "htpasswd.h"

#include <crypt.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "device_users.h"

namespace twincam::serve {
namespace {

// The password hashed with hash's algorithm, cost and salt; empty on failure.
std::string Bcrypt(std::string_view password, const std::string &hash) {
    // A crypt_data of its own for each call lets crypt_rn run on several threads at once.
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(password);
    const char *out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
    // A result starting with '*' is crypt's failure token, not a hash.
    return out == nullptr || out[0] == '*' ? std::string() : std::string(out);
}

bool IsBcrypt(const std::string &hash) {
    const bool prefix = hash.rfind("$2y$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2a$", 0) == 0;
    // Besides the prefix and a bcrypt hash's 60 characters, crypt must accept the hash as a
    // setting, which rejects a bad cost or salt.
    return prefix && hash.size() == 60 && !Bcrypt("", hash).empty();
}

}  // namespace

std::optional<Htpasswd> Htpasswd::Load(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::optional<Htpasswd> users = Parse(text.str(), error);
    if (!users) *error = path + ": " + *error;
    return users;
}

std::optional<Htpasswd> Htpasswd::Parse(std::string_view text, std::string *error) {
    Htpasswd users;
    *error = ReadUserLines(text, "USER:HASH", [&users](const std::string &user, const std::string &hash) {
        if (!IsBcrypt(hash)) return "the password of '" + user + "' is not a bcrypt hash (make the file with htpasswd -B)";
        users.hashes_[user] = hash;
        return std::string();
    });
    return error->empty() ? std::optional<Htpasswd>(std::move(users)) : std::nullopt;
}

bool Htpasswd::Known(std::string_view user, std::string_view password) const {
    std::lock_guard<std::mutex> lock(verified_->mutex);
    const auto seen = verified_->passwords.find(user);
    return seen != verified_->passwords.end() && SameBytes(seen->second, password);
}

bool Htpasswd::Check(std::string_view user, std::string_view password) const {
    const auto it = hashes_.find(user);
    if (Known(user, password)) return true;
    // An unknown user costs a bcrypt as well, against a hash of the same cost.
    const std::string &hash = it != hashes_.end() ? it->second : hashes_.begin()->second;
    // Bcrypt of the right password reproduces the stored hash exactly; the check on it comes after
    // the hash, so an unknown user still pays for one bcrypt.
    const bool right = SameBytes(Bcrypt(password, hash), hash) && it != hashes_.end();
    if (right) {
        std::lock_guard<std::mutex> lock(verified_->mutex);
        verified_->passwords[std::string(user)] = std::string(password);
    }
    return right;
}

}  // namespace twincam::serve
