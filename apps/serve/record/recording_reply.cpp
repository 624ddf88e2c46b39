#include "recording_reply.h"

#include "recorder_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace twincam::serve {

bool ByteRange(std::string_view range, long long size, long long *first, long long *count) {
    *first = 0;
    *count = size;
    long long a = -1, b = -1;
    char extra = 0;
    const std::string text(range);
    if (text.empty() || text.find(',') != std::string::npos) return true;
    if (std::sscanf(text.c_str(), "bytes=-%lld%c", &b, &extra) == 1 && b >= 0) {
        a = std::max(0LL, size - b), b = size - 1;
    } else if (std::sscanf(text.c_str(), "bytes=%lld-%lld%c", &a, &b, &extra) == 2 && a >= 0 && b >= a) {
        b = std::min(b, size - 1);
    } else if (std::sscanf(text.c_str(), "bytes=%lld-%c", &a, &extra) == 1 && a >= 0) {
        b = size - 1;
    } else {
        return true;  // not a range we know: the whole file
    }
    if (a >= size || size == 0) return false;
    *first = a;
    *count = b - a + 1;
    return true;
}

Reply RecordingReply(const Recordings &recordings, std::string_view rest, std::string_view range) {
    const std::optional<std::string> path = recordings.Path(rest);
    struct stat st {};
    if (!path || stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return TextReply(404, "no such recording\n");
    long long first = 0, count = 0;
    if (!ByteRange(range, st.st_size, &first, &count)) {
        Reply reply = TextReply(416, "the range is past the end of the recording\n");
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(st.st_size));
        return reply;
    }
    Reply reply{count == st.st_size ? 200 : 206, "video/mp4", "", {{"Accept-Ranges", "bytes"}}, Reply::Body::kFile};
    if (reply.status == 206) {
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(first + count - 1) + "/" + std::to_string(st.st_size));
    }
    reply.file = *path;
    reply.offset = first;
    reply.length = count;
    return reply;
}

HttpRoute RecordingsRoute(const Recordings &recordings) {
    return {"/recordings", [&recordings](const Request &request) {
                if (request.method != "GET" && request.method != "HEAD") return NotAllowed("GET, HEAD");
                if (request.path == "/recordings") return Reply{200, "application/json", recordings.Json(), {}};
                return RecordingReply(recordings, request.path.substr(12), request.range);
            }};
}

void RecorderService::AddRoutes(Served &served) { served.routes.push_back(RecordingsRoute(recordings())); }

}  // namespace twincam::serve
