#include "motion_service.h"

#include <map>
#include <mutex>

#include "detector.h"
#include "log.h"
#include "motion_options.h"

namespace twincam::serve {

namespace {

class MotionWatch : public FrontEnd {
public:
    MotionWatch(Channels &channels, EventBus &events, const MotionOptions &options, int cameraFps);
    ~MotionWatch() override { Stop(); }
    void Stop() override;
    const char *name() const override { return "motion"; }
    void Reload(const FrontEndOptions &next) override;

private:
    struct Camera {
        MotionDetector detector;
        Clock::time_point due{};  // of the next analysed frame
        uint64_t generation = 0;  // of the settings it runs with
        bool moved = false;       // the last analysed frame
        common::WallClock::time_point movedSince{};
    };
    void Watch();
    void Analyse(int channel, Camera &camera, const common::Frame &frame);

    Channels &channels_;
    EventBus &events_;
    const int cameraFps_;
    std::mutex mutex_;  // the options, and whether it watches
    MotionOptions options_;
    uint64_t generation_ = 1;
    std::map<int, Camera> cameras_;  // each touched by its tap's thread alone
    std::map<int, std::unique_ptr<FrameTap>> taps_;
    bool stopped_ = false;
};


MotionWatch::MotionWatch(Channels &channels, EventBus &events, const MotionOptions &options, int cameraFps)
    : channels_(channels), events_(events), cameraFps_(cameraFps), options_(options) {
    for (Channel *channel : channels_.all()) {
        if (channel->id() != kStereoId) cameras_[channel->id()].detector.Configure(options.settings);
    }
    if (options.on) Watch();
}

// Taps every camera: from then on, their frames come on the taps' threads.
void MotionWatch::Watch() {
    for (auto &[id, camera] : cameras_) {
        Channel *channel = channels_.Find(id);
        taps_[id] = channel->Tap([this, id = id, &camera = camera](common::FramePtr frame) { Analyse(id, camera, *frame); });
    }
}

void MotionWatch::Analyse(int channel, Camera &camera, const common::Frame &frame) {
    if (frame.placeholder) {
        // Down: no motion (the camera's loss ended it); the background starts afresh once it is back.
        camera.detector.Reset();
        camera.moved = false;
        return;
    }
    int fps = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (camera.generation != generation_) {
            camera.detector.Configure(options_.settings);
            camera.generation = generation_;
        }
        fps = std::min(options_.fps, cameraFps_);
    }
    if (frame.readAt < camera.due) return;
    const Clock::duration period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    // Frames a little early for their turn still count, so that 10 of 30 a second are 10, not 7.5.
    camera.due = std::max(camera.due + period, frame.readAt + period - period / 4);
    const bool was = camera.detector.on();
    const MotionDetector::Verdict verdict =
        camera.detector.Analyse(frame.data, frame.width, frame.width, frame.height, frame.readAt);
    // A motion starts with the first of the frames in a row that moved.
    if (verdict.moved && !camera.moved) camera.movedSince = frame.wallAt;
    camera.moved = verdict.moved;
    if (verdict.on == was) return;
    if (!verdict.on) {
        events_.Publish(Event{EventKind::kMotionEnd, channel, frame.wallAt});
        return;
    }
    Event start{EventKind::kMotionStart, channel, camera.movedSince};
    start.share = verdict.share;
    if (!events_.Publish(start)) camera.detector.Reset();  // the camera is down meanwhile: none
}

void MotionWatch::Reload(const FrontEndOptions &next) {
    const auto *options = dynamic_cast<const MotionOptions *>(&next);
    if (options == nullptr) return;
    bool wasOn = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasOn = options_.on;
        options_ = *options;
        ++generation_;
    }
    if (wasOn && !options->on) {
        taps_.clear();
        for (auto &[id, camera] : cameras_) camera.detector.Reset();
        events_.EndMotions(common::WallClock::now());
        Log(Level::kInfo, "SIGHUP: motion detection is off");
    } else if (!wasOn && options->on) {
        Watch();
        Log(Level::kInfo, "SIGHUP: motion detection is on");
    }
}

void MotionWatch::Stop() {
    if (stopped_) return;
    stopped_ = true;
    taps_.clear();
    events_.EndMotions(common::WallClock::now());
}

}  // namespace

std::unique_ptr<FrontEnd> StartMotionWatch(Channels &channels, EventBus &events, const MotionOptions &options,
                                           int cameraFps) {
    return std::make_unique<MotionWatch>(channels, events, options, cameraFps);
}

}  // namespace twincam::serve
