// Observations counted by bucket, as Prometheus' histograms take them. Not
// locked: its owner holds its own lock around it.
#ifndef TWINCAM_SERVE_HISTOGRAM_H
#define TWINCAM_SERVE_HISTOGRAM_H

#include <algorithm>
#include <chrono>
#include <vector>

namespace twincam::serve {

class Histogram {
public:
    // bounds: the buckets' upper bounds, rising.
    explicit Histogram(std::vector<double> bounds = {}) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1) {}

    void Observe(double value) {
        const size_t bucket = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
        ++counts_[bucket];
        sum_ += value;
    }
    void Observe(std::chrono::steady_clock::duration d) { Observe(std::chrono::duration<double>(d).count()); }

    // Another's observations too, where the bounds are the same.
    void Add(const Histogram &other) {
        if (other.bounds_ != bounds_) return;
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
        sum_ += other.sum_;
    }

    const std::vector<double> &bounds() const { return bounds_; }
    // Per bucket, then above the last bound; not cumulative.
    const std::vector<long> &counts() const { return counts_; }
    double sum() const { return sum_; }
    long count() const {
        long all = 0;
        for (const long c : counts_) all += c;
        return all;
    }
    bool empty() const { return bounds_.empty(); }

private:
    std::vector<double> bounds_;
    std::vector<long> counts_;
    double sum_ = 0;
};

// From a frame's capture to its leaving a front end: a frame period and
// more means a queue.
inline Histogram DelayHistogram() { return Histogram({0.005, 0.01, 0.02, 0.035, 0.05, 0.1, 0.2, 0.5, 1, 2.5}); }

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_HISTOGRAM_H
