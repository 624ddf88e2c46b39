/*
 * Decides which segments to delete. It totals each camera's bytes from one listing, then walks
 * that listing oldest first. It deletes each segment not in writing that is past the age limit,
 * while the total is over the byte limit, or while space is short. Each deletion lowers the
 * totals, drops the segment from the index and calls deleted; the remaining bytes per camera are
 * returned.
 */
#include "retention.h"

#include <sys/statvfs.h>

#include <filesystem>

namespace twincam::serve {
namespace {

constexpr double kLeastFree = 0.05;

double FreeFraction(const std::string &dir) {
    struct statvfs st {};
    // A failing statvfs, or a filesystem reporting no blocks, counts as fully free, so the
    // free-space test alone then deletes nothing.
    if (statvfs(dir.c_str(), &st) != 0 || st.f_blocks == 0) return 1.0;
    return static_cast<double>(st.f_bavail) / static_cast<double>(st.f_blocks);
}

}  // namespace

std::map<int, long long> Retain(Recordings &recordings, const RetentionLimits &limits, const std::set<std::string> &writing,
            bool spaceShort, const std::function<void(int camera)> &deleted) {
    std::vector<Segment> segments = recordings.List();
    long long total = 0;
    std::map<int, long long> held;
    for (const Segment &s : segments) {
        total += s.bytes;
        held[s.camera] += s.bytes;
    }
    const common::WallClock::time_point now = common::WallClock::now();
    for (const Segment &s : segments) {
        if (writing.count(s.path) > 0) continue;
        // Age is measured from the segment's end, its start plus its duration: with a one-hour
        // limit, a ten-minute segment goes 70 minutes after it began.
        const bool old = limits.maxAgeSeconds > 0 && now - s.start - std::chrono::duration<double>(s.seconds) >
                                                         std::chrono::duration<double>(limits.maxAgeSeconds);
        const bool big = limits.maxBytes > 0 && total > limits.maxBytes;
        // Free space is measured again for each segment, so deletion for space stops once 5% is
        // free.
        const bool full = spaceShort || FreeFraction(recordings.dir()) < kLeastFree;
        if (!old && !big && !full) continue;
        std::error_code ec;
        // A file that cannot be removed keeps its bytes in the totals, and the walk goes on to the
        // next.
        if (!std::filesystem::remove(s.path, ec)) continue;
        recordings.Forget(s.camera, s.start);
        total -= s.bytes;
        held[s.camera] -= s.bytes;
        // A write failure for space forces one deletion only; after it, just the free fraction
        // decides.
        spaceShort = false;
        deleted(s.camera);
    }
    return held;
}

}  // namespace twincam::serve
