// What was known of each frame sent into a pipeline, found again by its
// time when the pipeline's output comes out: in order, with frames the
// pipeline dropped passed over.
#ifndef TWINCAM_COMMON_STAMP_QUEUE_H
#define TWINCAM_COMMON_STAMP_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace twincam::common {

template <class T>
class StampQueue {
public:
    // Holds at most `most`: the oldest go first when a pipeline swallows frames.
    explicit StampQueue(size_t most = 64) : most_(most) {}

    void Add(uint64_t time, T value) {
        queue_.emplace_back(time, std::move(value));
        if (queue_.size() > most_) queue_.pop_front();
    }
    // The value added with time, passing over (and forgetting) older ones.
    std::optional<T> Take(uint64_t time) {
        while (!queue_.empty() && queue_.front().first < time) queue_.pop_front();
        if (queue_.empty() || queue_.front().first != time) return std::nullopt;
        T value = std::move(queue_.front().second);
        queue_.pop_front();
        return value;
    }
    void Clear() { queue_.clear(); }

private:
    size_t most_;
    std::deque<std::pair<uint64_t, T>> queue_;
};

}  // namespace twincam::common

#endif  // TWINCAM_COMMON_STAMP_QUEUE_H
