// Every figure the server gives, written once: per channel, its own (the
// table in figures.cpp) and the rows each front end added to the figure
// table, and for the process. /stats (JSON), /metrics (Prometheus' text
// format) and the page (which reads /stats) all come from here.
#ifndef TWINCAM_SERVE_FIGURES_H
#define TWINCAM_SERVE_FIGURES_H

#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "clock_state.h"
#include "figure_table.h"

namespace twincam::serve {

struct ProcessFigures {
    int viewers = 0, connections = 0;  // viewers: MJPEG streams and WebRTC sessions
    long threads = 0, residentKiB = 0, liveBuffers = 0;
    long authFailures = 0, authThrottled = 0;  // sign-ins refused: wrong, and from a throttled address
    long logSuppressed = 0;                    // log lines held back as repeats
    double cpuSeconds = 0, startTime = 0;      // CPU spent; when it started, seconds since the epoch
    bool onvif = false;                        // an ONVIF device answers at /onvif/device_service
    ClockState clock;
};


std::string FiguresJson(Channels &channels, const FigureTable &table, const ProcessFigures &process);
std::string MetricsText(Channels &channels, const FigureTable &table, const ProcessFigures &process);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FIGURES_H
