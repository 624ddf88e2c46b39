// Where --push sends a channel's H.264: "[CAMERA[/sub]=]URL", the URL's
// scheme picking the protocol; CAMERA is a camera's id or "stereo" for the
// stereo channel. Without CAMERA= it applies to every served camera,
// "{camera}" in it replaced by each id. Targets are shown (log, figures,
// page) only with their secrets masked.
#ifndef TWINCAM_SERVE_PUSH_TARGET_H
#define TWINCAM_SERVE_PUSH_TARGET_H

#include <optional>
#include <string>
#include <vector>

namespace twincam::serve {

struct PushTarget {
    enum class Scheme { kRtsp, kRtmp, kSrt };
    int camera = 0;    // the channel's id: a camera's, or the stereo channel's
    bool sub = false;  // the channel's sub stream, where it has one
    Scheme scheme = Scheme::kRtsp;
    std::string url;     // as given, secrets and all: for the sink alone
    std::string masked;  // what is shown
};

// The targets one --push value makes for the served cameras (and the
// stereo channel, where served); nothing, with *error saying what is
// wrong, when it names no channel served, no scheme pushed to, or no host.
std::optional<std::vector<PushTarget>> ParsePush(const std::string &value, const std::vector<int> &cameras, bool stereo,
                                                 std::string *error);

// The URL with its password and any secret of its query (passphrase,
// password, token, key, ...) replaced by "***".
std::string MaskSecrets(const std::string &url);

// Every secret in the URL, for a log line that might quote one back.
std::vector<std::string> SecretsOf(const std::string &url);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PUSH_TARGET_H
