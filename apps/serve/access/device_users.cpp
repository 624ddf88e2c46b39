/*
 * Loads users and passwords for devices from a file of USER:PASSWORD lines, and checks credentials
 * against them. Load first reads the file through one descriptor, refusing it if group or others
 * may read it, then Parse feeds each line through ReadUserLines into a map. Check looks the user
 * up and compares passwords byte for byte in a time set by their lengths.
 */
#include "device_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace twincam::serve {
namespace {

constexpr size_t kMostBytes = 1 << 20;  // a users file, not a disk

// The file's text, read through one descriptor so that the mode checked is the file's read.
std::optional<std::string> ReadPrivate(const std::string &path, std::string *error) {
    // The mode is checked with fstat on this descriptor, the one the text is read from.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    std::string text;
    // Any group or other permission bit refuses the file, and its text is not read.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = path + " holds passwords in the clear but is readable by group or others (mode " + mode +
                 "): chmod 600 " + path;
    } else {
        char chunk[4096];
        ssize_t n = 0;
        while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() < kMostBytes) text.append(chunk, n);
        if (n < 0) *error = path + ": cannot be read";
    }
    close(fd);
    if (!error->empty()) return std::nullopt;
    return text;
}

}  // namespace

bool SameBytes(std::string_view a, std::string_view b) {
    // Unequal lengths start the result as different. The loop then runs over the longer string and
    // treats bytes past the shorter one as 0, so the time taken does not depend on where they
    // first differ. Example: "ab" against "abc" starts at 1 and stays unequal.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const std::string_view longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

std::optional<DeviceUsers> DeviceUsers::Load(const std::string &path, std::string *error) {
    error->clear();
    const std::optional<std::string> text = ReadPrivate(path, error);
    if (!text) return std::nullopt;
    std::optional<DeviceUsers> users = Parse(*text, error);
    if (!users) *error = path + ": " + *error;
    return users;
}

std::optional<DeviceUsers> DeviceUsers::Parse(std::string_view text, std::string *error) {
    DeviceUsers users;
    *error = ReadUserLines(text, "USER:PASSWORD", [&users](const std::string &user, const std::string &password) {
        // A user named twice keeps the password of the later line.
        users.passwords_[user] = password;
        return std::string();
    });
    return error->empty() ? std::optional<DeviceUsers>(std::move(users)) : std::nullopt;
}

std::string ReadUserLines(std::string_view text, const char *form,
                          const std::function<std::string(const std::string &user, const std::string &secret)> &take) {
    int number = 0;
    bool any = false;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Handles files saved with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        const std::string where = "line " + std::to_string(number) + ": ";
        // The line is split at its first colon, so a password may contain colons. An empty user,
        // no colon, or an empty secret is refused.
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) return where + "not " + form;
        if (const std::string wrong = take(line.substr(0, colon), line.substr(colon + 1)); !wrong.empty()) return where + wrong;
        any = true;
    }
    // A file with no user lines fails, which leaves every DeviceUsers that Parse makes with at
    // least one password.
    return any ? "" : "no users in the file";
}

const std::string *DeviceUsers::Password(std::string_view user) const {
    const auto it = passwords_.find(user);
    return it == passwords_.end() ? nullptr : &it->second;
}

bool DeviceUsers::Check(std::string_view user, std::string_view password) const {
    const std::string *known = Password(user);
    // An unknown user is compared all the same, with a password of the file.
    const bool same = SameBytes(known != nullptr ? *known : passwords_.begin()->second, password);
    return same && known != nullptr;
}

}  // namespace twincam::serve
