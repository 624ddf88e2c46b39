/*
 * Registers the recorder's per-channel rows in the figure table, each reading one field of the
 * RecorderFigures that Recorder::Start attaches to a channel. Fields that only grow since start
 * are counters; the recording flag and the bytes held now can fall, so they are gauges.
 */
#include "recorder_figures.h"

namespace twincam::serve {

void AddRecorderFigures(FigureTable &table) {
    // on is true only while a track has a run, so this reads 0 between a write failure and the
    // next key frame, while the channel is down, and, on motion, between motions.
    table.Add({"recording", FigureKind::kFlag, "twincam_recording_up", "gauge",
               "1 while the camera is being recorded and writing works.",
               [](Channel &c) { return FiguresOr<RecorderFigures>(c).on ? 1.0 : 0.0; }});
    table.Add({"recorded_bytes", FigureKind::kCount, "twincam_recorded_bytes_total", "counter",
               "Bytes of the camera's recordings written.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RecorderFigures>(c).bytes); }});
    table.Add({"recorded_segments", FigureKind::kCount, "twincam_recorded_segments_total", "counter",
               "Recording segments of the camera started.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RecorderFigures>(c).segments); }});
    table.Add({"deleted_segments", FigureKind::kCount, "twincam_recorded_segments_deleted_total", "counter",
               "Recording segments of the camera deleted for age, size or free space.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RecorderFigures>(c).deleted); }});
    // held is set by the housekeeper's round, so it can lag the disk by up to a second.
    table.Add({"recordings_bytes", FigureKind::kCount, "twincam_recordings_bytes", "gauge",
               "Bytes the camera's recorded segments hold on disk now.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RecorderFigures>(c).held); }});
    table.Add({"recording_restamped", FigureKind::kCount, "twincam_recording_restamped_frames_total", "counter",
               "Recorded frames whose capture time did not rise past the one before, stamped a millisecond after it.",
               [](Channel &c) { return static_cast<double>(FiguresOr<RecorderFigures>(c).restamped); }});
    // Frames kept from before a motion are not observed, so this covers live frames only.
    table.AddDelay("recorder", [](Channel &c) { return FiguresOr<RecorderFigures>(c).delay; });
}

}  // namespace twincam::serve
