// What WebRTC keeps of each camera it serves.
#ifndef TWINCAM_SERVE_WEBRTC_FIGURES_H
#define TWINCAM_SERVE_WEBRTC_FIGURES_H

#include "figure_table.h"
#include "histogram.h"

namespace twincam::serve {

struct WebRtcFigures {
    int sessions = 0;
    long long bytes = 0;  // RTP handed to the sessions
    Histogram delay = DelayHistogram();  // from a frame's capture to its packetising
};

// Its rows in every channel's figures.
void AddWebRtcFigures(FigureTable &table);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_FIGURES_H
