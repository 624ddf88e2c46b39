// One of a channel's H.264 encoders, each shared by every H.264 front end
// (front_ends.h lists them) that wants its stream (the main one, or the
// smaller, slower sub stream): appsrc, the encoder fragment, h264parse and
// an appsink, where the build has GStreamer. It runs while at least one
// consumer is attached; frames go in from the
// reader, their dvpp buffers wrapped, not copied, and each access unit that
// comes out is handed to every consumer, on the encoder's own thread.
// Consumers start at a key frame, which is asked for when one attaches.
#ifndef TWINCAM_SERVE_H264_ENCODER_H
#define TWINCAM_SERVE_H264_ENCODER_H

#include <functional>
#include <memory>
#include <string>

#include "attachment.h"
#include "frame.h"

struct _GstBuffer;
struct _GstCaps;

namespace twincam::serve {

using common::Clock;

// One access unit: byte-stream H.264, SPS and PPS before every key frame.
struct EncodedFrame {
    _GstBuffer *buffer = nullptr;  // the consumer refs it to keep it
    _GstCaps *caps = nullptr;
    Clock::time_point readAt{};  // its frame's read time
    common::WallClock::time_point wallAt{};
    bool key = false;
    bool placeholder = false;  // "no signal", not the camera's
};

class H264Encoder {
public:
    struct Settings {
        std::string encoder;  // the launch fragment, NV12 (as read) to H.264
        int fps = 30, width = 0, height = 0;  // the stream's rate; the frames' size as read
        int inputFps = 0;  // the camera's rate, where the stream takes an even share of its frames
    };
    using Consumer = std::function<void(const EncodedFrame &)>;

    virtual ~H264Encoder() = default;
    // consumer gets every access unit from the next key frame on until the
    // attachment goes; from any thread, but not from within a consumer.
    virtual Attachment Attach(Consumer consumer) = 0;
    // The next frame encoded is a key frame.
    virtual void KeyFrame() = 0;

    // From the reader: starts or stops the pipeline as consumers came and
    // went, then hands it the frame while one is attached.
    virtual void Hand(const common::FramePtr &frame) = 0;
    // Stops the pipeline (the reader has stopped).
    virtual void Stop() = 0;

    virtual bool running() const = 0;
    virtual long encoded() const = 0;  // access units handed out, in all
};

// What this build lacks to encode H.264, as the package to build with; "" when it has it.
std::string H264Missing();

// The channel's encoder; nothing where this build has no GStreamer.
std::unique_ptr<H264Encoder> MakeH264Encoder(int channel, H264Encoder::Settings settings);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_H264_ENCODER_H
