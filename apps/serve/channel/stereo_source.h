// The two cameras as one: their frames paired by capture time
// (StereoPairs) and composed into one picture, camera 0's on the left (or
// top), each half copied once and not scaled. A half whose camera is down
// shows its "no signal" picture while the other goes on.
#ifndef TWINCAM_SERVE_STEREO_SOURCE_H
#define TWINCAM_SERVE_STEREO_SOURCE_H

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "camera_source.h"
#include "channel_names.h"
#include "histogram.h"
#include "stereo_pairs.h"

namespace twincam::serve {

enum class StereoLayout { kSideBySide, kTopBottom };

// "side-by-side" or "top-bottom"; nothing for any other text.
std::optional<StereoLayout> ParseStereoLayout(std::string_view text);

struct StereoFigures {
    long pairs = 0;            // of two cameras' frames, composed
    long unpaired[2] = {0, 0};  // frames of each camera dropped for want of a partner
    Histogram skew;            // seconds between the frames of each pair
    double skewMsMedian = 0, skewMsP99 = 0;
};

class StereoSource : public FrameSource {
public:
    // fps: the cameras' rate, whose half period bounds a pair's skew.
    StereoSource(StereoLayout layout, std::array<CameraSource *, 2> cameras, int fps);
    StereoSource(const StereoSource &) = delete;
    StereoSource &operator=(const StereoSource &) = delete;

    Attachment Attach(Consumer consumer) override { return consumers_.Attach(std::move(consumer)); }
    // While either camera delivers.
    bool up() override;
    SourceFigures Figures() override;
    StereoFigures Stereo();

private:
    void Hand(int side, const common::FramePtr &frame);
    void Changed(int side, bool up);
    common::FramePtr Compose(const StereoPairs::Pair &pair);

    const StereoLayout layout_;
    Consumers consumers_;
    std::mutex mutex_;  // all below; the composing is the reader's alone
    StereoPairs pairs_;
    bool up_[2] = {true, true};
    long composed_ = 0;
    Clock::time_point lastReadAt_{};
    SourceFigures figures_;
    common::RateMeter rate_;
    Histogram skew_;
    common::RecentValues skewMs_{1024};
    std::array<Attachment, 2> cameras_;  // last: detached first
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_STEREO_SOURCE_H
