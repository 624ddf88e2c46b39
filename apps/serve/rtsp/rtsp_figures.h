// What RTSP keeps of each camera it serves.
#ifndef TWINCAM_SERVE_RTSP_FIGURES_H
#define TWINCAM_SERVE_RTSP_FIGURES_H

#include <string>

#include "figure_table.h"
#include "histogram.h"

namespace twincam::serve {

struct RtspFigures {
    std::string url;
    int clients = 0;  // playing
    double sentMsMedian = 0, sentMsP99 = 0;  // from a frame's read to its RTP packets leaving
    std::string subUrl;  // the sub stream's; empty where there is none
    int subClients = 0;
    Histogram delay = DelayHistogram();  // from a frame's capture to its RTP leaving, main and sub
};

// Its rows in every channel's figures.
void AddRtspFigures(FigureTable &table);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_FIGURES_H
