// Built where GStreamer's app library was not found: no H.264 at all.
#include "h264_encoder.h"

namespace twincam::serve {

std::string H264Missing() { return "GStreamer (libgstreamer-plugins-base1.0-dev)"; }

std::unique_ptr<H264Encoder> MakeH264Encoder(int, H264Encoder::Settings) { return nullptr; }

}  // namespace twincam::serve
