// Built where GStreamer's app library was not found: no H.264 at all.
#include "h264_encoder.h"

namespace twincam::serve {

std::unique_ptr<H264Encoder> MakeH264Encoder(int, H264Encoder::Settings) { return nullptr; }

}  // namespace twincam::serve
