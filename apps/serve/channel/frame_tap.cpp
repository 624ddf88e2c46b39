/*
 * A one-slot mailbox between the reader and a worker thread started in the constructor. Hand
 * overwrites the slot and wakes the worker. Run empties the slot and calls the consumer outside
 * the lock. Stop detaches the feed before ending the worker.
 */
#include "frame_tap.h"

namespace twincam::serve {

FrameTap::FrameTap(Consumer consumer) : consumer_(std::move(consumer)), worker_([this] { Run(); }) {}

void FrameTap::Hand(common::FramePtr frame) {
    common::FramePtr replaced;  // freed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // A replaced camera frame counts as dropped; a replaced "no signal" picture does not.
        if (pending_ && !pending_->placeholder) ++dropped_;
        replaced = std::exchange(pending_, std::move(frame));
    }
    waiting_.notify_one();
}

void FrameTap::Forget() {
    common::FramePtr forgotten;
    // The forgotten frame is declared before the lock, so it is destroyed after the lock is
    // released.
    std::lock_guard<std::mutex> lock(mutex_);
    forgotten = std::move(pending_);
}

void FrameTap::Stop() {
    feed_.Reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pending_.reset();
    }
    waiting_.notify_one();
    if (worker_.joinable()) worker_.join();
}

long FrameTap::taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

long FrameTap::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void FrameTap::Run() {
    for (;;) {
        common::FramePtr frame;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
            // Stopping takes precedence, so a frame still pending at stop is never consumed.
            if (stopping_) return;
            frame = std::move(pending_);
            ++taken_;
        }
        consumer_(std::move(frame));
    }
}

}  // namespace twincam::serve
