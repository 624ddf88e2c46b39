/*
 * Wires one channel: a source (a CameraSource of its own, or a StereoSource over two cameras'
 * sources) feeds two JPEG encoders and up to two H.264 encoders through the single consumer
 * attached in Feed. Both constructors end with Feed, so every encoder exists before the first
 * frame arrives. The attachment is kept in frames_. Front ends get raw frames through Tap and
 * state changes through AttachState. They also store per-type figure callbacks, which FiguresOf
 * reads back under figuresMutex_.
 */
#include "channel.h"

namespace twincam::serve {

namespace {

std::unique_ptr<H264Encoder> SubEncoder(int camera, const H264Encoder::Settings &sub) {
    // An empty encoder name means this channel has no sub stream.
    return sub.encoder.empty() ? nullptr : MakeH264Encoder(camera, sub);
}

}  // namespace

// Members initialize in declaration order, so source_ reads camera_ and sub_ reads h264_ after
// both are set; a sub stream is built only where the main encoder was.
Channel::Channel(int camera, const Settings &settings)
    : id_(camera),
      camera_(std::make_unique<CameraSource>(camera, settings.camera)),
      source_(camera_.get()),
      jpeg_(camera, settings.quality),
      subJpeg_(camera, settings.quality, settings.subWidth, settings.subHeight),
      h264_(MakeH264Encoder(camera, settings.h264)),
      sub_(h264_ != nullptr ? SubEncoder(camera, settings.sub) : nullptr) {
    Feed();
}

// The stereo channel keeps the two cameras' CameraSource pointers, so those channels must outlive
// it; its own camera_ stays null, which Start, Close and StuckFor treat as nothing to open or
// watch.
Channel::Channel(StereoLayout layout, std::array<Channel *, 2> cameras, const Settings &settings)
    : id_(kStereoId),
      stereo_(std::make_unique<StereoSource>(layout, std::array<CameraSource *, 2>{cameras[0]->camera_.get(),
                                                                                   cameras[1]->camera_.get()},
                                             settings.camera.fps)),
      source_(stereo_.get()),
      jpeg_(kStereoId, settings.quality),
      subJpeg_(kStereoId, settings.quality, settings.subWidth, settings.subHeight),
      h264_(MakeH264Encoder(kStereoId, settings.h264)),
      sub_(h264_ != nullptr ? SubEncoder(kStereoId, settings.sub) : nullptr) {
    Feed();
}

void Channel::Feed() {
    // One consumer feeds every encoder on the reader's thread, in order: the full-size JPEG, the
    // sub JPEG, then main and sub H.264, skipping any not built.
    frames_ = source_->Attach({[this](const common::FramePtr &frame) {
                                  jpeg_.Hand(frame);
                                  subJpeg_.Hand(frame);
                                  for (H264Encoder *encoder : {h264_.get(), sub_.get()}) {
                                      if (encoder == nullptr) continue;
                                      // "No signal" comes twice a second, each a key frame: a client that
                                      // joins during an outage has a picture at once, and the picture is
                                      // whole however little the encoder may spend on one frame.
                                      if (frame->placeholder) encoder->KeyFrame();
                                      encoder->Hand(frame);
                                  }
                              },
                              // Back: a key frame at once, so a recording starts anew and viewers see it.
                              [this](bool up) {
                                  for (H264Encoder *encoder : {h264_.get(), sub_.get()}) {
                                      if (up && encoder != nullptr) encoder->KeyFrame();
                                  }
                              }});
}

bool Channel::Start() {
    jpeg_.Start();
    subJpeg_.Start();
    // The stereo channel has no camera of its own, so it reports success here.
    return camera_ == nullptr || camera_->Open();
}

void Channel::Stop() {
    jpeg_.Stop();
    subJpeg_.Stop();
    // A stopped encoder starts its pipeline again on its next frame as long as consumers remain
    // attached to it.
    for (H264Encoder *encoder : {h264_.get(), sub_.get()}) {
        if (encoder != nullptr) encoder->Stop();
    }
}

std::unique_ptr<FrameTap> Channel::Tap(FrameTap::Consumer consumer) {
    auto tap = std::make_unique<FrameTap>(std::move(consumer));
    // The tap, with its thread already running, exists before it is attached, so a frame may be
    // handed at once; it holds the attachment and releases it first when it stops. No state
    // callback is given.
    tap->Feed(source_->Attach({[t = tap.get()](const common::FramePtr &frame) { t->Hand(frame); }, nullptr}));
    return tap;
}

Attachment Channel::AttachState(std::function<void(bool up)> state) { return source_->Attach({nullptr, std::move(state)}); }

Attachment Channel::AttachFigureSource(std::type_index type, std::function<std::any()> source) {
    std::lock_guard<std::mutex> lock(figuresMutex_);
    // One source per type: attaching again under the same type replaces the earlier one, and
    // releasing erases whatever the type then holds.
    figureSources_[type] = std::move(source);
    return Attachment([this, type] {
        std::lock_guard<std::mutex> lock(figuresMutex_);
        figureSources_.erase(type);
    });
}

std::any Channel::ReadFigures(std::type_index type) {
    std::lock_guard<std::mutex> lock(figuresMutex_);
    const auto it = figureSources_.find(type);
    // The source runs with figuresMutex_ held, so it must not attach or read figures on this
    // channel itself.
    return it != figureSources_.end() ? it->second() : std::any();
}

ChannelFigures Channel::Figures() {
    ChannelFigures f;
    f.id = id();
    f.label = ChannelLabel(id_);
    f.source = source_->Figures();
    // Only the stereo channel fills stereo; encoder counts read 0 where that encoder was not
    // built.
    if (stereo_ != nullptr) f.stereo = stereo_->Stereo();
    f.jpeg = jpeg_.Figures();
    f.h264Running = h264_ != nullptr && h264_->running();
    f.h264Encoded = h264_ != nullptr ? h264_->encoded() : 0;
    f.subRunning = sub_ != nullptr && sub_->running();
    f.subEncoded = sub_ != nullptr ? sub_->encoded() : 0;
    return f;
}

}  // namespace twincam::serve
