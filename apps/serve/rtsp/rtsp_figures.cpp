/*
 * Registers RTSP's rows in the figure table: the main and sub stream's client counts as named
 * gauges, the sent-time median and 99th percentile as bare reals, the two URLs as JSON members,
 * and the delay histogram. Each row reads the channel's RtspFigures afresh through FiguresOr.
 */
#include "rtsp_figures.h"

#include "figure_text.h"

namespace twincam::serve {

void AddRtspFigures(FigureTable &table) {
    table.Add({"rtsp_clients", FigureKind::kCount, "twincam_rtsp_clients", "gauge",
               "RTSP clients playing the camera's main stream.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RtspFigures>(c).clients); }});
    table.Add({"rtsp_sub_clients", FigureKind::kCount, "twincam_rtsp_sub_clients", "gauge",
               "RTSP clients playing the camera's sub stream.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RtspFigures>(c).subClients); }});
    table.Add({"rtsp_sent_ms_median", FigureKind::kReal, nullptr, nullptr, nullptr,
               [](Channel &c) { return FiguresOr<RtspFigures>(c).sentMsMedian; }});
    table.Add({"rtsp_sent_ms_p99", FigureKind::kReal, nullptr, nullptr, nullptr,
               [](Channel &c) { return FiguresOr<RtspFigures>(c).sentMsP99; }});
    table.AddMembers([](Channel &c) {
        // Each piece begins with its own comma, so the text follows members already written;
        // whether each URL is non-empty is passed to JsonOrNull.
        const RtspFigures f = FiguresOr<RtspFigures>(c);
        return ",\"rtsp_url\":" + JsonOrNull(!f.url.empty(), f.url) + ",\"rtsp_sub_url\":" +
               JsonOrNull(!f.subUrl.empty(), f.subUrl);
    });
    table.AddDelay("rtsp", [](Channel &c) { return FiguresOr<RtspFigures>(c).delay; });
}

}  // namespace twincam::serve
