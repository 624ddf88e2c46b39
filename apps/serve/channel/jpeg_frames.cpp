/*
 * Runs one channel's JPEG path: Hand passes reader frames to a frame tap only while Attach has
 * counted a client, the tap's thread encodes them and Publish stores the newest JPEG under a
 * rising number, and clients poll NextOrPark. A client with nothing new leaves a wake call, which
 * Publish or EndStreams runs after releasing mutex_. Start must come before Hand passes anything,
 * since a null tap_ drops every frame.
 */
#include "jpeg_frames.h"

#include <cstdio>

#include "channel_names.h"
#include "log.h"

namespace twincam::serve {

void JpegFrames::Start() {
    // The tap runs Encode on its own thread, which is why encoder_ and bytes_ are used without the
    // lock.
    tap_ = std::make_unique<FrameTap>([this](common::FramePtr frame) { Encode(std::move(frame)); });
}

void JpegFrames::EndStreams() {
    std::vector<std::function<void()>> parked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        parked = TakeParked();
    }
    // The wakes run after the lock is released, so a wake that calls back into NextOrPark does not
    // block on the non-recursive mutex_.
    for (auto &wake : parked) wake();
}

void JpegFrames::Stop() {
    EndStreams();
    if (tap_ != nullptr) tap_->Stop();
}

std::vector<std::function<void()>> JpegFrames::TakeParked() {
    std::vector<std::function<void()>> parked;
    parked.swap(parked_);
    return parked;
}

void JpegFrames::Hand(common::FramePtr frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_ == 0 || tap_ == nullptr) return;  // nobody wants JPEGs: not encoded at all
    tap_->Hand(std::move(frame));
}

Attachment JpegFrames::Attach(uint64_t *newest) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++clients_;
    *newest = number_;
    return Attachment([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tap is told to Forget under mutex_, so a Hand racing with the last detach already
        // sees clients_ at zero.
        if (--clients_ == 0 && tap_ != nullptr) tap_->Forget();
    });
}

NextJpeg JpegFrames::NextOrPark(uint64_t after, Jpeg *jpeg, const std::function<void()> &park,
                                std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ended_ is never reset, so once the streams end every call answers kEnded, even when a newer
    // JPEG exists.
    if (ended_) return NextJpeg::kEnded;
    if (jpeg_ && jpeg_->number > after) {
        *jpeg = jpeg_;
        return NextJpeg::kReady;
    }
    // Parked before the wake is kept: a wake always follows its park.
    park();
    parked_.push_back(std::move(wake));
    return NextJpeg::kParked;
}

void JpegFrames::Delivered(Clock::time_point readAt) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveryMs_.Add(std::chrono::duration<double, std::milli>(Clock::now() - readAt).count());
    delay_.Observe(Clock::now() - readAt);
}

JpegFigures JpegFrames::Figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    JpegFigures f;
    f.skipped = tap_ != nullptr ? tap_->dropped() : 0;
    // Mean encode time: the histogram's sum is in seconds, so it is scaled by 1000 over the count;
    // for example, a sum of 0.3 s over 60 encodes gives 5 ms, and 0 encodes gives 0.
    f.encodeMs = encodes_.count() > 0 ? encodes_.sum() * 1000.0 / static_cast<double>(encodes_.count()) : 0.0;
    f.deliveryMsMedian = deliveryMs_.Summary().median;
    f.clients = clients_;
    f.encodes = encodes_;
    f.delay = delay_;
    return f;
}

void JpegFrames::Encode(common::FramePtr frame) {
    const Clock::time_point t0 = Clock::now();
    const common::Nv12View read = frame->view();
    // A width of 0 leaves frames as read, and a frame already at the target size skips the scaling
    // copy.
    const bool scale = width_ > 0 && (read.width != width_ || read.height != height_);
    const std::string error = scale ? encoder_.Encode(common::Scaled(read, width_, height_).view(), quality_, &bytes_)
                                    : encoder_.Encode(read, quality_, &bytes_);
    const Clock::time_point readAt = frame->readAt;
    frame.reset();  // the dvpp buffer goes back before the clients are told
    // A failed encode publishes nothing, so parked clients stay parked until a later frame
    // encodes.
    if (!error.empty()) {
        Log(Level::kWarning, "%s: a frame was not encoded: %s", ChannelTitle(channel_).c_str(), error.c_str());
        return;
    }
    Publish(std::move(bytes_), readAt, Clock::now() - t0);
}

void JpegFrames::Publish(std::string bytes, Clock::time_point readAt, Clock::duration took) {
    std::vector<std::function<void()>> parked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        encodes_.Observe(took);
        // number_ starts at 0, so the first JPEG is 1, and a client that attached before any JPEG
        // (newest 0) takes it.
        jpeg_ = std::make_shared<const JpegFrame>(JpegFrame{std::move(bytes), readAt, ++number_});
        parked = TakeParked();
    }
    for (auto &wake : parked) wake();
}

}  // namespace twincam::serve
