// A camera as the server reads it: read while it delivers; when it fails,
// closed and opened again until it is back (CameraLink), with a "no signal"
// picture twice a second meanwhile.
#ifndef TWINCAM_SERVE_CAMERA_SOURCE_H
#define TWINCAM_SERVE_CAMERA_SOURCE_H

#include <mutex>

#include "camera_link.h"
#include "frame_source.h"
#include "stats.h"

namespace twincam::serve {

class CameraSource : public FrameSource {
public:
    CameraSource(int camera, const common::CameraLink::Settings &settings);
    int camera() const { return link_.camera(); }

    // The first open; false when the camera is not there (it is then tried again by Step).
    bool Open();
    // From the reader. While the camera delivers: reads one frame, hands it
    // on and returns now. While it is down: tries to reopen it when a try is
    // due, hands on "no signal" when one is due, and returns when it next
    // wants a step.
    Clock::time_point Step();
    bool Close() { return link_.Close(); }

    Attachment Attach(Consumer consumer) override { return consumers_.Attach(std::move(consumer)); }
    bool up() override;
    // How long the reader has been inside one library call for this camera; from any thread.
    Clock::duration StuckFor(Clock::time_point now) const { return link_.reader().InCallFor(now); }
    SourceFigures Figures() override;

private:
    void Hand(const common::FramePtr &frame);
    void Changed(common::CameraLink::Change change);

    common::CameraLink link_;             // the reader's alone
    Clock::time_point placeholderDue_{};  // the reader's alone
    const int width_, height_;
    // Lock order: the consumers' (held while they run) before mutex_.
    Consumers consumers_;
    std::mutex mutex_;  // the figures
    SourceFigures figures_;
    common::RateMeter readRate_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CAMERA_SOURCE_H
