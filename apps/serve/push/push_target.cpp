/*
 * Turns one --push value into push targets and keeps secrets out of what is shown. SecretSpans is
 * the one place that finds secrets: the [begin, end) offsets of the userinfo password and of query
 * values whose names SecretName accepts. MaskSecrets overwrites those spans and SecretsOf copies
 * them out, so the two always agree on what a secret is. ParsePush splits an optional
 * CAMERA[/sub]= prefix from the URL and checks the scheme and host. It then makes one target for
 * the stereo channel, or one per matching served camera, each with the full URL and its masked
 * form.
 */
#include "push_target.h"

#include <algorithm>
#include <cctype>

#include "channel_names.h"

namespace twincam::serve {
namespace {

// Query parameters whose values are secrets; "streamid" names the stream and stays.
bool SecretName(std::string name) {
    // Matching ignores case, so "Token" counts; the whole name must equal an entry, so "tokenid"
    // does not.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *secret : {"passphrase", "password", "pass", "pwd", "token", "key", "secret", "auth", "sig"}) {
        if (name == secret) return true;
    }
    return false;
}

// Where each secret sits in the URL: [begin, end) spans.
std::vector<std::pair<size_t, size_t>> SecretSpans(const std::string &url) {
    std::vector<std::pair<size_t, size_t>> spans;
    const size_t authority = url.find("://");
    if (authority == std::string::npos) return spans;
    const size_t start = authority + 3;
    // The authority runs from after "://" to the first '/', '?' or '#', or to the end; only an '@'
    // inside it marks userinfo, so an '@' in the path or query is not taken for one.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end - 1);
    if (at != std::string::npos && at >= start) {
        const size_t colon = url.find(':', start);
        if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at);
    }
    const size_t query = url.find('?', start);
    for (size_t at = query; at != std::string::npos && at < url.size();) {
        const size_t next = std::min(url.find_first_of("&#", at + 1), url.size());
        const size_t equals = url.find('=', at + 1);
        if (equals != std::string::npos && equals < next && SecretName(url.substr(at + 1, equals - at - 1))) {
            spans.emplace_back(equals + 1, next);
        }
        at = next < url.size() && url[next] == '&' ? next : std::string::npos;
    }
    return spans;
}

std::optional<PushTarget::Scheme> SchemeOf(const std::string &url) {
    const std::string scheme = url.substr(0, url.find("://"));
    if (scheme == "rtsp" || scheme == "rtsps") return PushTarget::Scheme::kRtsp;
    if (scheme == "rtmp" || scheme == "rtmps") return PushTarget::Scheme::kRtmp;
    if (scheme == "srt") return PushTarget::Scheme::kSrt;
    return std::nullopt;
}

std::string Replaced(std::string url, int camera) {
    for (size_t at; (at = url.find("{camera}")) != std::string::npos;) url.replace(at, 8, std::to_string(camera));
    return url;
}

}  // namespace

std::string MaskSecrets(const std::string &url) {
    std::string masked = url;
    const auto spans = SecretSpans(url);
    // Replacing from the last span back keeps the earlier spans' offsets valid; an empty value, as
    // in "pass=", still becomes "***".
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) masked.replace(it->first, it->second - it->first, "***");
    return masked;
}

std::vector<std::string> SecretsOf(const std::string &url) {
    std::vector<std::string> secrets;
    for (const auto &span : SecretSpans(url)) {
        if (span.second > span.first) secrets.push_back(url.substr(span.first, span.second - span.first));
    }
    return secrets;
}

std::optional<std::vector<PushTarget>> ParsePush(const std::string &value, const std::vector<int> &cameras, bool stereo,
                                                 std::string *error) {
    const size_t scheme = value.find("://");
    const size_t equals = value.find('=');
    const bool named = equals != std::string::npos && (scheme == std::string::npos || equals < scheme);
    const std::string url = named ? value.substr(equals + 1) : value;
    std::string camera = named ? value.substr(0, equals) : "";
    const bool sub = camera.size() > 4 && camera.compare(camera.size() - 4, 4, "/sub") == 0;
    if (sub) camera.resize(camera.size() - 4);
    const std::optional<PushTarget::Scheme> kind = SchemeOf(url);
    const std::string shown = MaskSecrets(url);
    if (!kind) {
        *error = "--push " + shown + ": push to rtsp://, rtsps://, rtmp://, rtmps:// or srt://HOST:PORT";
        return std::nullopt;
    }
    if (url.find_first_not_of("/@:", url.find("://") + 3) == std::string::npos) {
        *error = "--push " + shown + ": the URL names no host";
        return std::nullopt;
    }
    std::vector<PushTarget> targets;
    if (camera == ChannelName(kStereoId)) {
        if (!stereo) {
            *error = "--push stereo=...: the stereo channel is not served (serve it with --stereo side-by-side or top-bottom)";
            return std::nullopt;
        }
        targets.push_back({kStereoId, sub, *kind, url, shown});
        return targets;
    }
    for (int id : cameras) {
        // A named target matches a camera by its bare id or by "cam" and the id, so "2=" and
        // "cam2=" both pick camera 2; an unnamed one takes every served camera.
        if (named && camera != std::to_string(id) && camera != "cam" + std::to_string(id)) continue;
        const std::string expanded = Replaced(url, id);
        targets.push_back({id, sub, *kind, expanded, MaskSecrets(expanded)});
    }
    if (targets.empty()) {
        *error = "--push " + camera + "=...: camera " + camera + " is not served (serve it with --camera " + camera + ")";
        return std::nullopt;
    }
    return targets;
}

}  // namespace twincam::serve
