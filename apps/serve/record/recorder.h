// The recorder: a track per camera (recorder_track.h), and once a second
// the housekeeper's round: failed runs torn down, ended ones reaped, and
// what retention (retention.h) says goes deleted.
#ifndef TWINCAM_SERVE_RECORDER_H
#define TWINCAM_SERVE_RECORDER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_bus.h"
#include "recorder_service.h"
#include "recorder_track.h"
#include "retention.h"
#include "ticker.h"

namespace twincam::serve {

class Recorder : public RecorderService {
public:
    Recorder(Channels &channels, Settings settings);
    ~Recorder() override;

    // Makes the folders and attaches to every channel; false with *error
    // when a folder cannot be made or written.
    bool Start(std::string *error);
    void Stop() override;
    const Recordings &recordings() const override { return recordings_; }
    void SetRetention(double maxAgeSeconds, long long maxBytes) override;
    // New retention limits, where the folder is the same.
    void Reload(const FrontEndOptions &next) override;
    void Announce(const Reachable &, std::vector<std::string> *lines) const override {
        lines->push_back("recording into " + settings_.dir);
    }

private:
    void Housekeep();
    void FollowMotion();  // on its own thread: each motion start and end to its channel's track

    Channels &channels_;
    const Settings settings_;
    std::mutex retentionMutex_;
    RetentionLimits retention_;
    std::unique_ptr<Recordings> own_;  // where it was given no store
    Recordings &recordings_;
    std::vector<std::unique_ptr<RecorderTrack>> tracks_;
    std::vector<Attachment> figures_;
    common::Ticker housekeeper_;
    std::shared_ptr<EventQueue> motion_;
    std::thread follower_;
    std::atomic<bool> stopped_{false};
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDER_H
