/*
 * Reads one camera through the library: Open, Close and each Read enter it via InCall, which
 * records in callSince_ when the call began and clears it when the call returns, so InCallFor on
 * another thread can see a call that has run too long. Read takes the camera's record and the
 * frame in one locked call, timestamps the frame after the call returns, gives it a sequence and a
 * missed count through the stamp tracker, and hands the dvpp buffer to AdoptFrame, which frees it
 * when the last holder lets go.
 */
#include "frame_reader.h"

#include "library_lock.h"

namespace twincam::common {
FrameReader::FrameReader(int camera, bool keepLatencies)
    : camera_(camera), keepLatencies_(keepLatencies), stamps_(camera) {}

FrameReader::~FrameReader() { Close(); }

template <typename Call>
auto FrameReader::InCall(Call &&call) {
    callSince_.store(Clock::now().time_since_epoch().count());
    auto result = Locked(call);
    callSince_.store(0);
    return result;
}

Clock::duration FrameReader::InCallFor(Clock::time_point now) const {
    const Clock::rep since = callSince_.load();
    return since == 0 ? Clock::duration::zero() : now - Clock::time_point(Clock::duration(since));
}

bool FrameReader::Open(int fps, int width, int height) {
    // open_ is set only when the library accepted the open, so Close (and the destructor) after a
    // failed Open makes no CloseCameraEx call.
    if (InCall([&] { return OpenCameraEx(camera_, fps, width, height); }) != 0) return false;
    open_ = true;
    return true;
}

bool FrameReader::Close() {
    if (!open_) return true;
    // Cleared before the call, so a close that fails is not tried again by the destructor.
    open_ = false;
    return InCall([&] { return CloseCameraEx(camera_); }) == 0;
}

FramePtr FrameReader::Read(long pair) {
    CameraFrame delivered{};
    CameraRecord record{};
    const Clock::time_point start = Clock::now();
    const int32_t result = InCall([&] {
        // Copied inside the same locked call as the read, so the width and height describe the
        // frame just read.
        record = g_CameraMgr.cameras[camera_];
        return ReadCameraFrame(camera_, &delivered);
    });
    if (result != 0) return nullptr;
    Frame f;
    // The latency runs from before the lock was taken, so time spent waiting for another camera's
    // call counts in it.
    ReadClocks(&f.readAt, &f.wallAt);
    if (keepLatencies_) latencyMs_.push_back(std::chrono::duration<double, std::milli>(f.readAt - start).count());
    const StampTracker::Seen seen = stamps_.Track(delivered.data, record.width, record.height);
    f.camera = camera_;
    f.width = record.width;
    f.height = record.height;
    f.sequence = seen.sequence;
    f.missed = seen.missed;
    // The index counts frames handed on, not frames read, so a frame dropped unpaired does not use
    // up an index.
    f.index = handedOn_;
    f.pair = pair;
    ++read_;
    bytes_ += delivered.size;
    return AdoptFrame(delivered, f);
}

}  // namespace twincam::common
