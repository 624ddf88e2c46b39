/*
 * Adds three rows to every channel's figures, each a lambda reading one field of the channel's
 * WebRtcFigures through FiguresOr: the session count as a gauge, the RTP bytes handed to sessions
 * as a counter, and the capture-to-packetising delay through AddDelay.
 */
#include "webrtc_figures.h"

namespace twincam::serve {

void AddWebRtcFigures(FigureTable &table) {
    table.Add({"webrtc_sessions", FigureKind::kCount, "twincam_webrtc_sessions", "gauge", "WebRTC sessions of the camera.",
               [](Channel &c) { return static_cast<double>(FiguresOr<WebRtcFigures>(c).sessions); }});
    table.Add({"webrtc_bytes", FigureKind::kCount, "twincam_webrtc_sent_bytes_total", "counter",
               "Bytes of RTP the camera's WebRTC sessions were given to send.",
               [](Channel &c) { return static_cast<double>(FiguresOr<WebRtcFigures>(c).bytes); }});
    table.AddDelay("webrtc", [](Channel &c) { return FiguresOr<WebRtcFigures>(c).delay; });
}

}  // namespace twincam::serve
