// Every figure the server gives, written once: per camera, from its channel
// and the figures each front end attached to it, and for the process. /stats (JSON),
// /metrics (Prometheus' text format) and the page (which reads /stats) all
// come from the one table in figures.cpp.
#ifndef TWINCAM_SERVE_FIGURES_H
#define TWINCAM_SERVE_FIGURES_H

#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "push_figures.h"
#include "recorder_figures.h"
#include "rtsp_figures.h"
#include "webrtc_figures.h"

namespace twincam::serve {

// A camera's figures: its channel's, and each front end's of it.
struct CameraFigures {
    ChannelFigures channel;
    RtspFigures rtsp;
    WebRtcFigures webrtc;
    RecorderFigures recorder;
    PushFigures push;
};

// Every served camera's, from the channels.
std::vector<CameraFigures> GatherFigures(Channels &channels);

struct ProcessFigures {
    int streams = 0, connections = 0;
    long threads = 0, residentKiB = 0, liveBuffers = 0;
    long authFailures = 0, authThrottled = 0;  // sign-ins refused: wrong, and from a throttled address
    long logSuppressed = 0;                    // log lines held back as repeats
    double cpuSeconds = 0, startTime = 0;      // CPU spent; when it started, seconds since the epoch
    bool onvif = false;                        // an ONVIF device answers at /onvif/device_service
};


std::string FiguresJson(const std::vector<CameraFigures> &cameras, const ProcessFigures &process);
std::string MetricsText(const std::vector<CameraFigures> &cameras, const ProcessFigures &process);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FIGURES_H
