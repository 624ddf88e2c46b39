// What a camera's pushes show in /stats, /metrics and the page: each
// target, masked, with its state and its last error.
#ifndef TWINCAM_SERVE_PUSH_FIGURES_H
#define TWINCAM_SERVE_PUSH_FIGURES_H

#include <string>
#include <vector>

#include "figure_table.h"
#include "histogram.h"

namespace twincam::serve {

struct PushTargetFigures {
    std::string target;  // masked
    bool sub = false;
    bool up = false;            // sending
    std::string state;          // "connecting", "sending" or "retrying"
    std::string error;          // the last failure, masked; "" once none
    long reconnects = 0;        // connections made again after a failure
    long long sentBytes = 0;    // H.264 handed to the sender
    long droppedFrames = 0;     // skipped to the next key frame while the link was slow
    double sentMsMedian = 0, sentMsP99 = 0;  // from a frame's read to its leaving for the sender
    Histogram delay = DelayHistogram();
};

struct PushFigures {
    std::vector<PushTargetFigures> targets;
    Histogram delay = DelayHistogram();  // from a frame's capture to its leaving for a sender, every target's
};

// Its rows in every channel's figures: each target, and its families of metrics.
void AddPushFigures(FigureTable &table);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PUSH_FIGURES_H
