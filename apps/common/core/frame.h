// A frame on its way from the reader to its consumers: the dvpp buffer the
// library delivered, never copied, freed with acldvppFree when the last
// holder lets go of it, on whatever thread that is.
#ifndef TWINCAM_APPS_FRAME_H
#define TWINCAM_APPS_FRAME_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture_sei.h"
#include "nv12_view.h"
#include "twincam/camera.h"
#include "twincam/platform/acl_runtime.h"

namespace twincam::common {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Seconds from 1900 (NTP's era) to 1970 (the wall clock's).
constexpr uint64_t kUnixFrom1900 = 2208988800ULL;

// The steady and the wall clock read at one moment, as a frame's times are
// taken. A thread preempted between the two reads would name two moments,
// and every time derived from one clock and shown on the other (a
// recording's index against the frames' capture SEI) would be off by the
// delay: such a pair is read again.
inline void ReadClocks(Clock::time_point *steady, WallClock::time_point *wall) {
    constexpr auto kApart = std::chrono::microseconds(200);
    *steady = Clock::now();
    *wall = WallClock::now();
    for (int tries = 0; tries < 3; ++tries) {
        const Clock::time_point after = Clock::now();
        if (after - *steady < kApart) return;
        *steady = after;
        *wall = WallClock::now();
    }
}

// Seconds as a wall clock duration.
inline WallClock::duration WallSeconds(double seconds) {
    return std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
}

// A time point as nanoseconds since its clock's epoch (boot for the
// monotonic clock, 1970 for the wall clock).
template <typename TimePoint>
int64_t Nanoseconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A wall clock time as NTP counts it, as RTP's reports and extensions and
// MP4's prft carry it: seconds since 1900 in 32.32 fixed point.
inline uint64_t NtpTime(WallClock::time_point t) {
    const int64_t ns = Nanoseconds(t);
    const uint64_t seconds = static_cast<uint64_t>(ns / 1000000000) + kUnixFrom1900;
    return seconds << 32 | (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
}

// A wall clock time as ISO 8601 (RFC 3339) UTC with nanoseconds,
// 2026-12-08T23:40:56.123456789Z, or fewer digits of the second
// (milliseconds with 3, as the server's log and events give it).
inline std::string IsoUtc(WallClock::time_point t, int digits = 9) {
    const int64_t ns = Nanoseconds(t);
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    long long fraction = ns % 1000000000;
    for (int d = 9; d > digits; --d) fraction /= 10;
    std::snprintf(text + n, sizeof text - n, ".%0*lldZ", digits, fraction);
    return text;
}

struct Frame {
    int camera = 0;
    long long sequence = 0;  // the stamp's, or the reader's own count
    long long missed = 0;    // frames the camera skipped just before this one
    long index = 0;          // the camera's frames handed on so far, from 0
    long pair = -1;          // the stereo pair it was read for, from 0; -1 outside pairs
    int width = 0, height = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
    Clock::time_point readAt{};  // when the library handed it over: its capture time
    WallClock::time_point wallAt{};  // the same moment on the wall clock
    bool placeholder = false;  // a "no signal" picture made while the camera is down, not a camera's frame
    // A stereo frame's: the captures composed into it, a half showing "no
    // signal" having none.
    bool composed = false;
    std::vector<CaptureTime> halves;

    Nv12View view() const { return {data, width, height}; }
};

using FramePtr = std::shared_ptr<const Frame>;

// When the frame's pictures were captured, as its capture SEI says it.
inline std::vector<CaptureTime> CapturesOf(const Frame &f) {
    if (f.composed) return f.halves;
    return {{f.camera, f.sequence, Nanoseconds(f.readAt), Nanoseconds(f.wallAt)}};
}

// Takes ownership of a delivered buffer.
inline FramePtr AdoptFrame(const CameraFrame &delivered, Frame frame) {
    void *buffer = delivered.data;
    frame.data = static_cast<const uint8_t *>(buffer);
    frame.size = static_cast<size_t>(delivered.size);
    return FramePtr(new Frame(frame), [buffer](const Frame *f) {
        (void)acldvppFree(buffer);
        delete f;
    });
}

}  // namespace twincam::common

#endif  // TWINCAM_APPS_FRAME_H
