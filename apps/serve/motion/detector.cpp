#include "detector.h"

#include <libyuv/scale.h>

#include <cmath>
#include <cstdlib>

namespace twincam::serve {

namespace {

// How fast the background follows the picture, per analysed frame: about
// two seconds at ten frames a second, long against a passing object.
constexpr float kFollow = 0.05f;

// A small pixel's least difference from the background, in luma steps;
// each is an average of 64 pixels, so a sensor's noise is an eighth of itself there.
int Threshold(int sensitivity) { return 8 + 4 * (10 - sensitivity); }

// The least changed share of the picture that is motion.
double LeastShare(int sensitivity) { return 0.004 * (11 - sensitivity); }

}  // namespace

bool ParseMaskRect(const std::string &text, MaskRect *rect, std::string *error) {
    double v[4];
    const char *at = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        v[i] = std::strtod(at, &end);
        if (end == at || (i < 3 && *end != ',') || (i == 3 && *end != '\0') || !(v[i] >= 0 && v[i] <= 100)) {
            *error = "'" + text + "' is not X,Y,W,H in per cent of the picture (each 0 to 100), e.g. 0,0,30,8";
            return false;
        }
        at = end + 1;
    }
    if (v[0] + v[2] > 100 || v[1] + v[3] > 100) {
        *error = "'" + text + "' reaches past the picture: X+W and Y+H are at most 100 per cent";
        return false;
    }
    *rect = {v[0], v[1], v[2], v[3]};
    return true;
}

void MotionDetector::Configure(MotionSettings settings) {
    settings_ = std::move(settings);
    if (width_ > 0) Resize(width_, height_);  // the mask, again
}

void MotionDetector::Reset() {
    primed_ = false;
    on_ = false;
    movedInRow_ = 0;
}

void MotionDetector::Resize(int width, int height) {
    width_ = width;
    height_ = height;
    smallWidth_ = std::max(1, width / kScale);
    smallHeight_ = std::max(1, height / kScale);
    const size_t n = static_cast<size_t>(smallWidth_) * static_cast<size_t>(smallHeight_);
    small_.assign(n, 0);
    background_.assign(n, 0.0f);
    masked_.assign(n, 0);
    for (const MaskRect &r : settings_.mask) {
        const int x0 = static_cast<int>(r.x * smallWidth_ / 100), x1 = static_cast<int>(std::ceil((r.x + r.w) * smallWidth_ / 100));
        const int y0 = static_cast<int>(r.y * smallHeight_ / 100), y1 = static_cast<int>(std::ceil((r.y + r.h) * smallHeight_ / 100));
        for (int y = y0; y < std::min(y1, smallHeight_); ++y) {
            for (int x = x0; x < std::min(x1, smallWidth_); ++x) masked_[static_cast<size_t>(y * smallWidth_ + x)] = 1;
        }
    }
    unmasked_ = 0;
    for (uint8_t m : masked_) unmasked_ += m == 0;
    primed_ = false;
}

// The share of unmasked small pixels that differ, once the drift is taken
// out; the background follows the picture meanwhile.
double MotionDetector::ChangedShare(double drift) {
    const float threshold = static_cast<float>(Threshold(settings_.sensitivity));
    long changed = 0;
    for (size_t i = 0; i < small_.size(); ++i) {
        const float now = static_cast<float>(small_[i]);
        const float difference = now - background_[i] - static_cast<float>(drift);
        if (!masked_[i] && std::fabs(difference) > threshold) ++changed;
        background_[i] += kFollow * (now - background_[i]);
    }
    return unmasked_ > 0 ? static_cast<double>(changed) / static_cast<double>(unmasked_) : 0.0;
}

MotionDetector::Verdict MotionDetector::Analyse(const uint8_t *luma, int stride, int width, int height,
                                               Clock::time_point at) {
    if (width != width_ || height != height_) Resize(width, height);
    libyuv::ScalePlane(luma, stride, width, height, small_.data(), smallWidth_, smallWidth_, smallHeight_,
                       libyuv::kFilterBox);
    Verdict verdict;
    if (!primed_) {
        for (size_t i = 0; i < small_.size(); ++i) background_[i] = small_[i];
        primed_ = true;
        verdict.on = on_;
        return verdict;
    }
    // The drift: the unmasked picture's mean difference from the background.
    double sum = 0;
    for (size_t i = 0; i < small_.size(); ++i) {
        if (!masked_[i]) sum += static_cast<double>(small_[i]) - background_[i];
    }
    const double drift = unmasked_ > 0 ? sum / static_cast<double>(unmasked_) : 0.0;
    verdict.share = ChangedShare(drift);
    verdict.moved = verdict.share > LeastShare(settings_.sensitivity);
    movedInRow_ = verdict.moved ? movedInRow_ + 1 : 0;
    if (verdict.moved) lastMoved_ = at;
    if (!on_ && movedInRow_ >= settings_.onAfterFrames) on_ = true;
    if (on_ && !verdict.moved &&
        at - lastMoved_ >= std::chrono::duration<double>(settings_.offAfterSeconds)) {
        on_ = false;
    }
    verdict.on = on_;
    return verdict;
}

}  // namespace twincam::serve
