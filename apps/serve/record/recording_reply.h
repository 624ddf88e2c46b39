// The recordings over HTTP: /recordings lists them (JSON), and
// /recordings/<CHANNEL>/<file> is one segment, with byte ranges, so that a
// <video> element plays and seeks it; only a segment the recordings name
// is opened.
#ifndef TWINCAM_SERVE_RECORDING_REPLY_H
#define TWINCAM_SERVE_RECORDING_REPLY_H

#include <string_view>

#include "byte_range.h"
#include "recordings.h"
#include "router.h"

namespace twincam::serve {

// GET or HEAD of "cam<ID>/<file>" with an optional Range header.
Reply RecordingReply(const Recordings &recordings, std::string_view rest, std::string_view range);

// /recordings and every path under it.
HttpRoute RecordingsRoute(const Recordings &recordings);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDING_REPLY_H
