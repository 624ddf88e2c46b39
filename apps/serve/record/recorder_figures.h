// What the recorder keeps of each camera it records.
#ifndef TWINCAM_SERVE_RECORDER_FIGURES_H
#define TWINCAM_SERVE_RECORDER_FIGURES_H

#include "figure_table.h"
#include "histogram.h"

namespace twincam::serve {

struct RecorderFigures {
    bool on = false;  // recording works now
    long long bytes = 0;
    long segments = 0, deleted = 0;  // written and deleted, since start
    long long held = 0;              // what its segments hold on disk now
    long restamped = 0;              // frames whose capture time did not rise, stamped just after the one before
    Histogram delay = DelayHistogram();  // from a frame's capture to its muxer
};

// Its rows in every channel's figures.
void AddRecorderFigures(FigureTable &table);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDER_FIGURES_H
