// One camera's recording: the run being written (from a key frame to the
// camera's going down, cut into segments by splitmuxsink) and runs that
// were told to end and are finishing their last segment. A segment starts
// at a key frame and the next one at the next key frame past its length,
// so no frame is lost or repeated between them; a camera outage ends the
// run and the camera's return starts a new one.
#ifndef TWINCAM_SERVE_RECORDER_TRACK_H
#define TWINCAM_SERVE_RECORDER_TRACK_H

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel.h"
#include "event_bus.h"
#include "h264_feeder.h"
#include "mp4_file.h"
#include "pre_roll.h"
#include "recorder_figures.h"
#include "recordings.h"

namespace twincam::serve {

class RecorderTrack {
public:
    // events (or nothing) is told of each segment completed and of a full
    // disk; recordings (or nothing) indexes each file as it closes.
    RecorderTrack(Channel *channel, std::string folder, int segmentSeconds, EventBus *events = nullptr,
                  Recordings *recordings = nullptr);
    ~RecorderTrack();
    Channel *channel() const { return channel_; }

    // Records only around motion from now on: from preSeconds before each
    // motion start (kept in at most preBytes) to postSeconds after its end.
    // Given before Attach.
    void RecordOnMotion(double preSeconds, double postSeconds, long long preBytes);
    // A motion start or end of its channel.
    void Motion(const Event &event);
    // Takes the camera's H.264 and its state.
    void Attach();
    // Once a second: a run that failed is torn down, runs that ended are
    // reaped. True when a write failed for lack of space.
    bool Check();
    // The files being written or finished: retention leaves them.
    void Writing(std::set<std::string> *paths);
    void Deleted();
    // What its segments hold on disk now, as the housekeeper found.
    void Held(long long bytes) { held_ = bytes; }
    // Detaches and ends the stream of the segment being written, so that
    // the muxer closes it while other tracks end theirs.
    void End();
    // Ends, then waits until every segment has its index and duration.
    void Stop();
    RecorderFigures Figures();

private:
    struct Run {
        GstElement *pipeline = nullptr, *splitter = nullptr;
        H264Feeder feeder;
        GstClockTime nextCut = 0;  // a segment ends at the first key frame from here on
        GstClockTime last = 0;     // the stamp of the frame fed last
        bool fed = false;
        std::unique_ptr<common::Mp4Saved> saved;
        common::Clock::time_point epoch{}, endedAt{};
        common::WallClock::time_point wall{};  // the wall clock at epoch
        ~Run();
    };
    void Feed(const EncodedFrame &f);
    void Write(const EncodedFrame &f, bool observe = true);
    GstClockTime Stamp(const EncodedFrame &f);
    std::string StartRun(const EncodedFrame &first);
    void EndRun();
    void Failed(const std::string &error);
    void Reap();
    gchar *Name(GstSample *first, Run *run);
    common::Mp4Saved::Rewriter MarkFragments(const std::string &path);

    Channel *const channel_;
    const std::string folder_;
    const int segmentSeconds_;
    Attachment encoded_, state_;
    std::mutex mutex_;  // the runs and figures; taken on the encoder's, the reader's and the housekeeper's threads
    std::unique_ptr<Run> run_;
    std::vector<std::unique_ptr<Run>> ending_;
    bool failed_ = false;  // the last run failed: the housekeeper makes room, then the next key frame starts anew
    bool down_ = false;    // the camera is down: nothing starts until it is back (frames still in the encoder wait too)
    std::string lastError_;
    long long bytesDone_ = 0;
    long deleted_ = 0;
    long restamped_ = 0;  // under mutex_, as Feed is
    EventBus *const events_;
    Recordings *const recordings_;
    // Recording on motion, under mutex_: the seconds before, and until when it records.
    std::unique_ptr<PreRoll> preRoll_;
    double postSeconds_ = 0;
    std::set<int> moving_;  // the channels whose motion is on
    common::WallClock::time_point until_{};  // the last motion's end plus the seconds after
    // The segment being written, to say when it is complete: its file's name, start, and first stamp.
    std::mutex segmentMutex_;
    std::string segmentFile_;
    common::WallClock::time_point segmentStart_{};
    GstClockTime segmentPts_ = 0;
    void Completed(GstClockTime endPts);
    std::atomic<long> segments_{0};
    std::atomic<long long> held_{0};
    Histogram delay_ = DelayHistogram();  // under mutex_
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDER_TRACK_H
