/*
 * Serves the recordings over HTTP. The route sends the bare /recordings path to the JSON listing
 * and anything longer to RecordingReply. RecordingReply resolves the name through
 * Recordings::Path, checks that it is a regular file, and builds a reply naming the file, offset
 * and length of the requested range instead of holding its bytes.
 */
#include "recording_reply.h"

#include "recorder_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace twincam::serve {

Reply RecordingReply(const Recordings &recordings, std::string_view rest, std::string_view range) {
    const std::optional<std::string> path = recordings.Path(rest);
    struct stat st {};
    // A name Path rejects, a missing file and a directory all get the same 404, so the reply does
    // not tell them apart.
    if (!path || stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return TextReply(404, "no such recording\n");
    long long first = 0, count = 0;
    if (!ByteRange(range, st.st_size, &first, &count)) {
        Reply reply = TextReply(416, "the range is past the end of the recording\n");
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(st.st_size));
        return reply;
    }
    // A count equal to the file's size means the whole file, which is a plain 200 without
    // Content-Range; anything shorter is 206.
    Reply reply{count == st.st_size ? 200 : 206, "video/mp4", "", {{"Accept-Ranges", "bytes"}}, Reply::Body::kFile};
    if (reply.status == 206) {
        // The end is inclusive: first 100 and count 50 of a 1000-byte file give bytes
        // 100-149/1000.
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
