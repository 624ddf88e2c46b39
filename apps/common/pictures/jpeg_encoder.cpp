/*
 * Encodes one NV12 frame as a 4:2:0 JPEG through a TurboJPEG compressor that is made once, with
 * the encoder, and reused. Each Encode splits the frame's chroma into the u_ and v_ planes, hands
 * TurboJPEG those and the frame's own luma, then copies the result into the caller's string.
 */
#include "jpeg_encoder.h"

#include <turbojpeg.h>

namespace twincam::common {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_ != nullptr) tjDestroy(handle_);
}

std::string JpegEncoder::Encode(const Nv12View &frame, int quality, std::string *jpeg) {
    if (handle_ == nullptr) return "TurboJPEG could not start";
    // u_ and v_ are resized to the frame's half-size chroma planes and kept, so frames of one size
    // reuse their memory.
    SplitChroma(frame, &u_, &v_);
    const unsigned char *planes[3] = {frame.data, u_.data(), v_.data()};
    // The luma rows are width bytes apart. Each chroma plane has half as many columns, so its rows
    // are width / 2 bytes apart.
    const int strides[3] = {frame.width, frame.width / 2, frame.width / 2};
    unsigned char *out = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(handle_, planes, frame.width, strides, frame.height, TJSAMP_420, &out, &size, quality,
                                TJFLAG_FASTDCT) != 0) {
        tjFree(out);
        return std::string("JPEG compression failed: ") + tjGetErrorStr2(handle_);
    }
    jpeg->assign(reinterpret_cast<const char *>(out), size);
    tjFree(out);
    return "";
}

}  // namespace twincam::common
