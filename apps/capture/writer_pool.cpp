/*
 * Runs a fixed set of writer threads over a bounded queue of single frames or stereo pairs,
 * handing each item to every sink in turn. Offer and OfferPair queue an item, or drop it whole
 * when the queue is full, counting per camera. Run threads wait on ready_, write outside the lock,
 * then add timings and written counts under mutex_. Drain sets closing_, lets the threads empty
 * the queue, joins them and then finishes each sink. error_ keeps the first error from a sink, the
 * log or Finish; counts, sinkTimes and failed read shared state under the same mutex.
 */
#include "writer_pool.h"

#include <chrono>

namespace twincam::capture {

WriterPool::WriterPool(std::vector<std::unique_ptr<FrameSink>> sinks, FrameLog *log, size_t maxWaiting, int threads,
                       int delayMs)
    : sinks_(std::move(sinks)), log_(log), sinkMs_(sinks_.size(), 0.0), maxWaiting_(maxWaiting), delayMs_(delayMs) {
    // The threads start at once, which is safe only because every other member is already built in
    // the initializer list.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WriterPool::~WriterPool() { Drain(); }

void WriterPool::Log(const common::Frame &frame, bool written) {
    if (log_ == nullptr) return;
    std::string file;
    // The first sink that names a file for the frame wins. Sinks that put frames together return
    // "", so a frame written only to a video is logged with no file.
    for (size_t i = 0; i < sinks_.size() && file.empty(); ++i) file = sinks_[i]->FileFor(frame);
    // The log is written outside mutex_; only its first error is kept, and only when no other
    // error came before it.
    std::string error = log_->Add(frame, file, written);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) error_ = std::move(error);
}

bool WriterPool::Offer(common::FramePtr frame) { return Queue({std::move(frame), nullptr}); }

bool WriterPool::OfferPair(common::FramePtr first, common::FramePtr second) {
    return Queue({std::move(first), std::move(second)});
}

bool WriterPool::Queue(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fullness is judged once for the whole item, so both frames of a pair are queued or dropped
    // together. Example: with maxWaiting_ 4 and 4 items waiting, a pair adds 1 to each camera's
    // dropped count.
    const bool full = queue_.size() >= maxWaiting_;
    for (const common::FramePtr *f : {&item.first, &item.second}) {
        if (*f == nullptr) continue;
        CameraCounts &cam = cameras_[(*f)->camera];
        if (full) {
            ++cam.dropped;
        } else {
            cam.mostWaiting = std::max(cam.mostWaiting, ++cam.waiting);
        }
    }
    if (full) {
        // The lock must be released before logging, because Log takes mutex_ itself.
        lock.unlock();
        Log(*item.first, false);
        if (item.second) Log(*item.second, false);
        return false;  // the buffers go with the last references
    }
    queue_.push_back(std::move(item));
    ready_.notify_one();
    return true;
}

// Every sink sees every frame, even after a failure, so that sinks that keep
// frames in order are never left waiting for one.
std::string WriterPool::WriteItem(const Item &item, std::vector<double> *ms) {
    using Clock = std::chrono::steady_clock;
    std::string error;
    for (size_t i = 0; i < sinks_.size(); ++i) {
        const Clock::time_point t0 = Clock::now();
        // Single frames go through Hand, so a sink may keep a reference to the buffer instead of
        // copying it.
        std::string e = item.second ? sinks_[i]->WritePair(item.first, item.second) : sinks_[i]->Hand(item.first);
        (*ms)[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Only the first failure is returned, but the loop still reaches every sink.
        if (error.empty()) error = std::move(e);
    }
    // A frame is logged as written only if no sink reported an error for the item.
    Log(*item.first, error.empty());
    if (item.second) Log(*item.second, error.empty());
    return error;
}

void WriterPool::Run() {
    std::vector<double> ms(sinks_.size());
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // After closing_ is set, the threads keep taking items until the queue is empty, so
            // everything queued before Drain is written.
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            --cameras_[item.first->camera].waiting;
            if (item.second) --cameras_[item.second->camera].waiting;
        }
        if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        std::string error = WriteItem(item, &ms);
        // The cameras are read before the item is released; -1 marks an item with no second frame.
        const int cameras[2] = {item.first->camera, item.second ? item.second->camera : -1};
        const int frames = item.second ? 2 : 1;
        item = {};  // freed here unless a sink still holds them
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < ms.size(); ++i) sinkMs_[i] += ms[i];
        // This counts frames, not items, so the sink times become an average per frame. A pair
        // adds 2, even though each sink's WritePair is timed once.
        sinkFrames_ += frames;
        for (const int camera : cameras) {
            if (camera >= 0 && error.empty()) ++cameras_[camera].written;
        }
        if (!error.empty() && error_.empty()) error_ = std::move(error);
    }
}

std::string WriterPool::Drain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second Drain, including the one in the destructor, returns the stored error without
        // finishing the sinks again.
        if (closing_ && threads_.empty()) return error_;
        closing_ = true;
    }
    ready_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // The sinks are finished only after every thread has been joined, so no Write can run during
    // Finish.
    for (auto &sink : sinks_) {
        std::string e = sink->Finish();
        if (error_.empty()) error_ = std::move(e);
    }
    return error_;
}

bool WriterPool::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !error_.empty();
}

WriterPool::CameraCounts WriterPool::counts(int camera) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cameras_.find(camera);
    CameraCounts counts = it == cameras_.end() ? CameraCounts{} : it->second;
    // Once finished, a frame counts as written only where every sink saved it.
    for (const auto &sink : sinks_) {
        // A sink's saved count is used only after Drain. A sink that answers -1 sets no limit;
        // otherwise the lower count wins. Example: 100 written and 95 saved by the mp4 sink gives
        // 95.
        if (const long saved = closing_ && threads_.empty() ? sink->saved(camera) : -1; saved >= 0) {
            counts.written = std::min(counts.written, saved);
        }
    }
    return counts;
}

std::vector<WriterPool::SinkTime> WriterPool::sinkTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SinkTime> times;
    for (size_t i = 0; i < sinks_.size(); ++i) {
        // Average milliseconds per frame for each sink, or 0 before any frame is written.
        times.push_back({sinks_[i]->name(), sinkFrames_ > 0 ? sinkMs_[i] / static_cast<double>(sinkFrames_) : 0.0});
    }
    return times;
}

long WriterPool::files() const {
    long n = 0;
    for (const auto &sink : sinks_) n += sink->files();
    return n;
}

}  // namespace twincam::capture
