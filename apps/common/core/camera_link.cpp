/*
 * Keeps one camera's FrameReader in use across failures. Open and a failed read both mark the link
 * down through GoDown, which records why and when, and schedules a retry with a fresh backoff.
 * While down, Step tries to reopen once retryAt_ has passed, and each failed try pushes the next
 * one further out. Down time is the finished outages in downBefore_ plus the current one.
 */
#include "camera_link.h"

namespace twincam::common {

CameraLink::CameraLink(int camera, const Settings &settings, bool keepLatencies)
    : reader_(camera, keepLatencies), settings_(settings), backoff_(settings.reopenMost) {}

bool CameraLink::Open() {
    up_ = reader_.Open(settings_.fps, settings_.width, settings_.height);
    if (!up_) GoDown("opening camera " + std::to_string(camera()) + " failed; the library's report says why");
    return up_;
}

void CameraLink::GoDown(std::string why) {
    up_ = false;
    ++failures_;
    error_ = std::move(why);
    downSince_ = Clock::now();
    downSinceWall_ = WallClock::now();
    // Resetting first means every outage starts again from the shortest wait: 500 ms by default,
    // then 1 s, 2 s and so on, up to reopenMost.
    backoff_.Reset();
    retryAt_ = downSince_ + backoff_.Next();
}

FramePtr CameraLink::Step(Change *change, long pair) {
    *change = Change::kNone;
    if (up_) {
        FramePtr frame = reader_.Read(pair);
        if (frame != nullptr) return frame;
        // Closed before it is opened again: a device that glitched starts afresh.
        reader_.Close();
        GoDown("reading camera " + std::to_string(camera()) + " failed; the library's report says why");
        *change = Change::kFailed;
        return nullptr;
    }
    if (Clock::now() < retryAt_) return nullptr;
    if (!reader_.Open(settings_.fps, settings_.width, settings_.height)) {
        // A failed reopen keeps the outage running and takes the next, doubled wait.
        retryAt_ = Clock::now() + backoff_.Next();
        return nullptr;
    }
    up_ = true;
    ++reopens_;
    // The outage that just ended joins the total before the link reports that the camera is back.
    downBefore_ += Clock::now() - downSince_;
    reader_.Reopened();
    *change = Change::kBack;
    return nullptr;
}

Clock::duration CameraLink::downTime(Clock::time_point now) const {
    // Only an outage that is still running adds time up to now. The time is zero before any outage
    // (downSince_ still at its default) and while the camera is up.
    return downBefore_ + (up_ || downSince_ == Clock::time_point{} ? Clock::duration::zero() : now - downSince_);
}

}  // namespace twincam::common
