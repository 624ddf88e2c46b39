// The recordings' index at scale: 30 days of 2 s segments of one camera
// (1.3 million), each with its two key frames, handed to the index as the
// recorder hands over a segment it closed; then the whole range listed as
// spans, and the recorded range, each timed (median of 21).
// Prints: segments bytes_per_segment rss_bytes_per_segment list_ms range_us
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "recordings.h"

using namespace twincam::serve;
using twincam::common::WallClock;

namespace {

long ResidentBytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

template <typename F>
double MedianSeconds(F f) {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const auto t = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    std::nth_element(times.begin(), times.begin() + 10, times.end());
    return times[10];
}

}  // namespace

int main(int argc, char **argv) {
    const long segments = argc > 1 ? std::atol(argv[1]) : 30L * 86400 / 2;
    Recordings store("/nonexistent", {0});
    const WallClock::time_point t0 = WallClock::now() - std::chrono::seconds(2 * segments);
    const long before = ResidentBytes();
    for (long i = 0; i < segments; ++i) {
        store.Index(0, SegmentSummary{t0 + std::chrono::seconds(2 * i), 2.0, 500000, {{0.0, 900}, {1.0, 250000}}});
    }
    const long grown = ResidentBytes() - before;
    size_t spans = 0;
    const double list = MedianSeconds([&] { spans = store.Spans(0, t0, WallClock::now(), 1.0 / 30).size(); });
    WallClock::time_point first, last;
    const double range = MedianSeconds([&] { store.Range(0, &first, &last); });
    std::printf("%ld %.1f %.1f %.3f %.3f\n", segments, static_cast<double>(store.IndexBytes()) / segments,
                static_cast<double>(grown) / segments, list * 1e3, range * 1e6);
    return spans == 1 ? 0 : 1;
}
