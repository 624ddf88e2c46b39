// The users of --device-users: "user:password" lines in the clear, because
// the sign-ins recorders use (ONVIF's password digest, RTSP's Digest) are
// proofs made from the password itself, which a bcrypt hash cannot check.
// The file must be readable by its owner alone.
#ifndef TWINCAM_SERVE_DEVICE_USERS_H
#define TWINCAM_SERVE_DEVICE_USERS_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace twincam::serve {

class DeviceUsers {
public:
    // Reads the file; on failure *error names it and says what to do, as
    // when the group or others may read it.
    static std::optional<DeviceUsers> Load(const std::string &path, std::string *error);
    // Parses a file's text; what Load reads, without the file.
    static std::optional<DeviceUsers> Parse(std::string_view text, std::string *error);

    // The user's password, or nullptr for a user not in the file.
    const std::string *Password(std::string_view user) const;
    // Whether the password is this user's, in a time that tells nothing of either.
    bool Check(std::string_view user, std::string_view password) const;

private:
    DeviceUsers() = default;
    std::map<std::string, std::string, std::less<>> passwords_;
};

// Equal strings, in a time that depends only on their lengths.
bool SameBytes(std::string_view a, std::string_view b);

// Each USER:SECRET line of a users file (blank lines and # comments
// skipped) to take(user, secret), which says what is wrong with it or "";
// returns what is wrong with the file, naming the line, or "". form: the
// lines' form, for the error ("USER:HASH").
std::string ReadUserLines(std::string_view text, const char *form,
                          const std::function<std::string(const std::string &user, const std::string &secret)> &take);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_DEVICE_USERS_H
