// One channel's JPEGs for MJPEG and snapshot clients: while any client wants
// them, a frame tap encodes the newest frame once for every client; a frame
// a newer one replaces before it is encoded is freed then. A client with
// nothing new to send is parked until the next JPEG is out.
#ifndef TWINCAM_SERVE_JPEG_FRAMES_H
#define TWINCAM_SERVE_JPEG_FRAMES_H

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attachment.h"
#include "frame.h"
#include "frame_tap.h"
#include "histogram.h"
#include "jpeg_encoder.h"
#include "stats.h"

namespace twincam::serve {

using common::Clock;

// One encoded frame, shared by every client of its camera.
struct JpegFrame {
    std::string bytes;
    Clock::time_point readAt;
    uint64_t number;
};
using Jpeg = std::shared_ptr<const JpegFrame>;

// A JPEG's encode time: a frame period and more means frames skipped.
inline Histogram EncodeHistogram() { return Histogram({0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25}); }

struct JpegFigures {
    long skipped = 0;  // frames replaced before they were encoded
    double encodeMs = 0, deliveryMsMedian = 0;
    int clients = 0;  // MJPEG and snapshot clients now
    Histogram encodes = EncodeHistogram();  // by the time each took, in seconds
    Histogram delay = DelayHistogram();  // from a frame's capture to its JPEG's leaving for a client
};

// What a client is told when it asks for the next JPEG.
enum class NextJpeg { kReady, kParked, kEnded };

class JpegFrames {
public:
    // width x height: the frames scaled to it first (0: as read).
    JpegFrames(int channel, int quality, int width = 0, int height = 0)
        : channel_(channel), quality_(quality), width_(width), height_(height) {}
    ~JpegFrames() { Stop(); }
    JpegFrames(const JpegFrames &) = delete;
    JpegFrames &operator=(const JpegFrames &) = delete;

    void Start();
    // Ends every client's stream: parked ones are woken and told kEnded.
    void EndStreams();
    // Ends the streams, then the encoder.
    void Stop();

    // From the reader: the newest frame, taken while a client wants JPEGs.
    void Hand(common::FramePtr frame);

    // A client came, until the attachment goes; *newest is the number of
    // the newest JPEG, which a snapshot waits to be passed.
    Attachment Attach(uint64_t *newest);
    // Without waiting: a JPEG newer than `after` into *jpeg (kReady); or,
    // while the stream goes on, calls park() and keeps wake, called once
    // when a newer one is out or the streams end (kParked); or kEnded.
    NextJpeg NextOrPark(uint64_t after, Jpeg *jpeg, const std::function<void()> &park, std::function<void()> wake);
    // A client finished sending a JPEG: how long after the read it left.
    void Delivered(Clock::time_point readAt);
    JpegFigures Figures();

private:
    void Encode(common::FramePtr frame);
    void Publish(std::string bytes, Clock::time_point readAt, Clock::duration took);
    // The parked clients' wake calls, taken with mutex_ held, to be called once it is released.
    std::vector<std::function<void()>> TakeParked();

    const int channel_, quality_, width_, height_;
    std::mutex mutex_;  // before the tap's
    Jpeg jpeg_;
    uint64_t number_ = 0;
    int clients_ = 0;
    bool ended_ = false;
    std::vector<std::function<void()>> parked_;
    Histogram encodes_ = EncodeHistogram();
    common::RecentValues deliveryMs_{1024};
    Histogram delay_ = DelayHistogram();
    common::JpegEncoder encoder_;     // the tap's thread's alone
    std::string bytes_;               // likewise: the JPEG being made
    std::unique_ptr<FrameTap> tap_;   // while started
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_JPEG_FRAMES_H
