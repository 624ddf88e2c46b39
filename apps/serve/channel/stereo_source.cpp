/*
 * Joins the two cameras into one frame source. Each camera's frames reach Hand on the reader's
 * thread, StereoPairs decides under mutex_ which frames pair, and Compose copies each pair into
 * one side-by-side or stacked NV12 picture that goes to this source's consumers outside the lock.
 * Changed tracks each camera's up state, so the stream counts as down only while both cameras are,
 * and it records failures and reopens at those edges.
 */
#include "stereo_source.h"

#include <memory>

#include "nv12.h"
#include "pairing.h"

namespace twincam::serve {

// Only these exact, case-sensitive spellings match.
std::optional<StereoLayout> ParseStereoLayout(std::string_view text) {
    if (text == "side-by-side") return StereoLayout::kSideBySide;
    if (text == "top-bottom") return StereoLayout::kTopBottom;
    return std::nullopt;
}

StereoSource::StereoSource(StereoLayout layout, std::array<CameraSource *, 2> cameras, int fps)
    : layout_(layout),
      pairs_(common::HalfPeriodNs(fps)),
      skew_({0.0001, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05}) {
    figures_.up = true;
    for (int side = 0; side < 2; ++side) {
        // Each callback carries its side, so one Hand and one Changed serve both cameras.
        cameras_[side] = cameras[side]->Attach({[this, side](const common::FramePtr &f) { Hand(side, f); },
                                                [this, side](bool up) { Changed(side, up); }});
    }
}

// On the reader's thread, as each camera's frames come.
void StereoSource::Hand(int side, const common::FramePtr &frame) {
    std::optional<StereoPairs::Pair> pair;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const long before = pairs_.pairs();
        pair = pairs_.Offer(side, frame);
        // Only a pair of two real frames advances pairs(); pairs with a "no signal" half leave it
        // unchanged, so no skew is recorded for them.
        if (pairs_.pairs() != before) {
            const double skew = static_cast<double>(pairs_.lastSkewNs()) / 1e9;
            skew_.Observe(skew);
            skewMs_.Add(skew * 1e3);
        }
    }
    // The pair is composed outside the lock because Compose takes mutex_ itself.
    if (pair) consumers_.Hand(Compose(*pair));
}

// The stereo stream is down only while both cameras are; each camera's
// return is said, so that its consumers start from a key frame.
void StereoSource::Changed(int side, bool up) {
    bool say = up;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool was = up_[0] || up_[1];
        up_[side] = up;
        const bool now = up_[0] || up_[1];
        // Example: camera 1 falls while camera 0 is up, so was and now are both true and up is
        // false; nothing is said. Only a camera's return, or the fall of the last camera, reaches
        // the consumers.
        say = up || !now;
        if (was && !now) {
            figures_.up = false;
            figures_.error = "both cameras are down";
            figures_.downSince = common::WallClock::now();
            ++figures_.failures;
        } else if (!was && now) {
            figures_.up = true;
            figures_.error.clear();
            ++figures_.reopens;
        }
    }
    if (say) consumers_.State(up);
}

// Each half copied once into the stereo picture. Its times are its
// earliest capture's; "no signal" halves have none.
common::FramePtr StereoSource::Compose(const StereoPairs::Pair &pair) {
    const common::Frame &a = *pair[0], &b = *pair[1];
    auto image = std::make_shared<common::Nv12Image>(
        layout_ == StereoLayout::kSideBySide ? common::SideBySide(a.view(), b.view()) : common::Stacked(a.view(), b.view()));
    common::Frame f;
    f.camera = kStereoId;
    f.composed = true;
    f.placeholder = a.placeholder && b.placeholder;
    const common::Frame *first = nullptr;
    for (const common::Frame *half : {&a, &b}) {
        if (half->placeholder) continue;
        // Only real halves give captures and the earliest read time; when both halves are
        // placeholders, camera 0's times stand.
        f.halves.push_back(common::CapturesOf(*half).front());
        if (first == nullptr || half->readAt < first->readAt) first = half;
    }
    if (first == nullptr) first = &a;
    f.width = image->width;
    f.height = image->height;
    f.data = image->bytes.data();
    f.size = image->bytes.size();
    f.wallAt = first->wallAt;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The encoders take times that only rise.
        lastReadAt_ = std::max(first->readAt, lastReadAt_ + std::chrono::nanoseconds(1));
        f.readAt = lastReadAt_;
        // sequence and index both count every composed picture from 0, placeholders included.
        f.sequence = f.index = composed_++;
        if (!f.placeholder) {
            ++figures_.read;
            rate_.Add(f.readAt);
        }
    }
    // The picture lives as long as the frame.
    return common::FramePtr(new common::Frame(std::move(f)), [image](const common::Frame *done) { delete done; });
}

bool StereoSource::up() {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_.up;
}

SourceFigures StereoSource::Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    SourceFigures f = figures_;
    f.fps = rate_.PerSecond();
    return f;
}

StereoFigures StereoSource::Stereo() {
    std::lock_guard<std::mutex> lock(mutex_);
    const common::Spread skew = skewMs_.Summary();
    return {pairs_.pairs(), {pairs_.unpaired(0), pairs_.unpaired(1)}, skew_, skew.median, skew.p99};
}

}  // namespace twincam::serve
