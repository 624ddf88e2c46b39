// One camera as the server serves it, or the two as one stereo picture:
// its source (read, reopened, "no signal" while down) and the encoders fed
// from it, each running only while a front end wants it: JPEG for MJPEG and
// snapshot clients, one H.264 encoder shared by every H.264 front end (the
// list is front_ends.h), and one more for the sub stream, scaled and
// slower, for grids and slow links; and the frame tap, raw frames for any
// consumer at its own pace. Front ends attach through these methods and
// never reach further in; the figures they keep of the channel are theirs,
// attached here by their type.
#ifndef TWINCAM_SERVE_CHANNEL_H
#define TWINCAM_SERVE_CHANNEL_H

#include <any>
#include <array>
#include <string>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>

#include "attachment.h"
#include "camera_source.h"
#include "frame_tap.h"
#include "channel_names.h"
#include "h264_encoder.h"
#include "jpeg_frames.h"
#include "stereo_source.h"

namespace twincam::serve {

// The channel's own figures.
struct ChannelFigures {
    int id = 0;
    std::string label;  // as metrics and /stats name it: "0", "1" or "stereo"
    SourceFigures source;
    JpegFigures jpeg;
    bool h264Running = false;
    long h264Encoded = 0;  // access units out of the camera's main encoder
    bool subRunning = false;
    long subEncoded = 0;  // and out of its sub stream's
    std::optional<StereoFigures> stereo;  // the stereo channel's
};


class Channel {
public:
    struct Settings {
        common::CameraLink::Settings camera;
        int quality = 80;
        H264Encoder::Settings h264;
        H264Encoder::Settings sub;  // the smaller, slower stream; none with no encoder
        int subWidth = 0, subHeight = 0;  // its pictures' size, for its snapshots (0: as read)
    };

    Channel(int camera, const Settings &settings);
    // The stereo channel, of the two cameras' channels; settings are its
    // own, at the composed pictures' size.
    Channel(StereoLayout layout, std::array<Channel *, 2> cameras, const Settings &settings);
    ~Channel() { Stop(); }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    int id() const { return id_; }
    std::string name() const { return ChannelName(id_); }

    // Starts the JPEG encoder and opens the camera; false when it is not
    // there (it is then tried again and again; its clients see "no signal").
    bool Start();
    // Stops the encoders; the camera stays open until Close.
    void Stop();
    bool Close() { return camera_ == nullptr || camera_->Close(); }
    // From the reader: one step of the camera (CameraSource::Step); the
    // stereo channel is stepped by its cameras'.
    Clock::time_point Step() { return camera_->Step(); }

    bool up() { return source_->up(); }
    // The source's figures alone (why it is down, since when): cheap, and
    // safe to read from a state consumer.
    SourceFigures SourceState() { return source_->Figures(); }
    Clock::duration StuckFor(Clock::time_point now) const {
        return camera_ != nullptr ? camera_->StuckFor(now) : Clock::duration::zero();
    }

    JpegFrames &jpeg() { return jpeg_; }
    // The sub stream's size, for its snapshots.
    JpegFrames &subJpeg() { return subJpeg_; }
    // Nothing where this build has no H.264.
    H264Encoder *h264() { return h264_.get(); }
    // The sub stream's: nothing where there is none.
    H264Encoder *sub() { return sub_.get(); }
    // Raw frames ("no signal" pictures among them, flagged) for consumer on
    // a thread of the tap's own, the newest each time, until the tap goes.
    std::unique_ptr<FrameTap> Tap(FrameTap::Consumer consumer);
    // state(up) is called on the reader's thread whenever the camera goes
    // down or comes back, until the attachment goes.
    Attachment AttachState(std::function<void(bool up)> state);

    // A front end's figures of this camera, read as FiguresOf<T>() until the attachment goes.
    template <class T>
    Attachment AttachFigures(std::function<T()> figures) {
        return AttachFigureSource(typeid(T), [figures = std::move(figures)]() -> std::any { return figures(); });
    }
    template <class T>
    std::optional<T> FiguresOf() {
        const std::any figures = ReadFigures(typeid(T));
        if (!figures.has_value()) return std::nullopt;
        return std::any_cast<T>(figures);
    }
    ChannelFigures Figures();

private:
    Attachment AttachFigureSource(std::type_index type, std::function<std::any()> source);
    std::any ReadFigures(std::type_index type);
    void Feed();

    const int id_;
    const std::unique_ptr<CameraSource> camera_;  // a camera's
    const std::unique_ptr<StereoSource> stereo_;  // or the stereo channel's
    FrameSource *const source_;
    JpegFrames jpeg_, subJpeg_;
    const std::unique_ptr<H264Encoder> h264_, sub_;
    Attachment frames_;  // the encoders' feed from the source
    std::mutex figuresMutex_;
    std::map<std::type_index, std::function<std::any()>> figureSources_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CHANNEL_H
