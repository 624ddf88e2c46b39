// Motion in one camera's pictures: the luma plane scaled down (an eighth of
// each side), against a background that follows slow changes; a small
// pixel changes where it differs from the background by more than the
// threshold, after the whole picture's drift in brightness is taken out
// (light coming and going, a sensor's gain); the picture moves where the
// changed share of its unmasked area exceeds the least share. Motion is on
// once the picture moved in a few analysed frames in a row, and off once
// it has not for the off delay. Buffers are made for the first picture's
// size and kept: nothing is allocated per frame.
#ifndef TWINCAM_SERVE_MOTION_DETECTOR_H
#define TWINCAM_SERVE_MOTION_DETECTOR_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace twincam::serve {

// A region the detector ignores, in per cent of the picture: X,Y,W,H.
struct MaskRect {
    double x = 0, y = 0, w = 0, h = 0;
};

// "X,Y,W,H" in per cent (0..100, the rectangle within the picture), or why not.
bool ParseMaskRect(const std::string &text, MaskRect *rect, std::string *error);

struct MotionSettings {
    int sensitivity = 5;  // 1..10
    double offAfterSeconds = 2;
    std::vector<MaskRect> mask;
    int onAfterFrames = 3;  // analysed frames in a row that moved
};

class MotionDetector {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kScale = 8;

    struct Verdict {
        bool moved = false;  // this picture differs
        bool on = false;     // motion, after the hysteresis
        double share = 0;    // of the unmasked picture that changed
    };

    explicit MotionDetector(MotionSettings settings = {}) { Configure(std::move(settings)); }
    // New settings; the background stays.
    void Configure(MotionSettings settings);
    // One picture's luma plane (width x height, rows stride apart), taken at at.
    Verdict Analyse(const uint8_t *luma, int stride, int width, int height, Clock::time_point at);
    // Forgets the background and the motion (the camera went down).
    void Reset();
    bool on() const { return on_; }

private:
    void Resize(int width, int height);
    double ChangedShare(double drift);

    MotionSettings settings_;
    int width_ = 0, height_ = 0;  // of the pictures, and of the scaled ones:
    int smallWidth_ = 0, smallHeight_ = 0;
    std::vector<uint8_t> small_;       // this picture, scaled
    std::vector<float> background_;    // per small pixel
    std::vector<uint8_t> masked_;      // per small pixel
    long unmasked_ = 0;
    bool primed_ = false;
    bool on_ = false;
    int movedInRow_ = 0;
    Clock::time_point lastMoved_{};
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MOTION_DETECTOR_H
