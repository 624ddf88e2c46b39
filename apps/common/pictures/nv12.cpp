/*
 * Works on NV12 frames: a full-size luma plane, then one half-height plane of U,V byte pairs.
 * These functions split that chroma into planes, convert to RGB, join two frames side by side or
 * stacked, and scale. Each finds a frame's chroma at data + width * height. SideBySide, Stacked
 * and Scaled return a new Nv12Image sized width * height * 3 / 2, with any padding set to black.
 */
#include "nv12.h"

#include <libyuv.h>

#include <algorithm>

namespace twincam::common {

namespace {
size_t LumaBytes(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }
}  // namespace

void SplitChroma(const Nv12View &frame, std::vector<uint8_t> *u, std::vector<uint8_t> *v) {
    const int cw = frame.width / 2, ch = frame.height / 2;
    u->resize(LumaBytes(cw, ch));
    v->resize(u->size());
    // The interleaved UV plane starts right after the luma. Each of its rows holds width bytes:
    // width / 2 U,V pairs.
    const uint8_t *uv = frame.data + LumaBytes(frame.width, frame.height);
    libyuv::SplitUVPlane(uv, frame.width, u->data(), cw, v->data(), cw, cw, ch);
}

void Nv12ToRgb(const Nv12View &frame, uint8_t *rgb) {
    const uint8_t *uv = frame.data + LumaBytes(frame.width, frame.height);
    // libyuv's RAW is R, G, B in memory.
    libyuv::NV12ToRAW(frame.data, frame.width, uv, frame.width, rgb, frame.width * 3, frame.width, frame.height);
}

Nv12Image SideBySide(const Nv12View &left, const Nv12View &right) {
    Nv12Image joined;
    joined.width = left.width + right.width;
    joined.height = std::max(left.height, right.height);
    const size_t luma = LumaBytes(joined.width, joined.height);
    // Example: a 640x480 left and a 640x360 right give 1280x480, a luma of 614400 bytes and 921600
    // in all. Rows 360 to 479 of the right half keep this black.
    joined.bytes.assign(luma, 16);  // black in limited range: Y 16, U and V 128
    joined.bytes.resize(luma + luma / 2, 128);
    int x0 = 0;
    for (const Nv12View *part : {&left, &right}) {
        const uint8_t *uv = part->data + LumaBytes(part->width, part->height);
        libyuv::CopyPlane(part->data, part->width, joined.bytes.data() + x0, joined.width, part->width, part->height);
        // A UV row is as many bytes wide as a luma row, so x0 is also the byte offset into the
        // chroma rows. There are only height / 2 chroma rows to copy.
        libyuv::CopyPlane(uv, part->width, joined.bytes.data() + luma + x0, joined.width, part->width,
                          part->height / 2);
        x0 += part->width;
    }
    return joined;
}

Nv12Image Stacked(const Nv12View &top, const Nv12View &bottom) {
    Nv12Image joined;
    joined.width = std::max(top.width, bottom.width);
    joined.height = top.height + bottom.height;
    const size_t luma = LumaBytes(joined.width, joined.height);
    joined.bytes.resize(luma + luma / 2);
    // With equal widths the two frames cover every byte, since the heights add up, so only unequal
    // widths need the black fill.
    const bool padded = top.width != bottom.width;
    if (padded) {  // black in limited range: Y 16, U and V 128
        std::fill(joined.bytes.begin(), joined.bytes.begin() + static_cast<std::ptrdiff_t>(luma), 16);
        std::fill(joined.bytes.begin() + static_cast<std::ptrdiff_t>(luma), joined.bytes.end(), 128);
    }
    int y0 = 0;
    for (const Nv12View *part : {&top, &bottom}) {
        const uint8_t *uv = part->data + LumaBytes(part->width, part->height);
        uint8_t *out = joined.bytes.data();
        libyuv::CopyPlane(part->data, part->width, out + static_cast<size_t>(y0) * joined.width, joined.width,
                          part->width, part->height);
        // Each chroma row covers two luma rows, so the bottom frame's chroma starts at row y0 / 2.
        libyuv::CopyPlane(uv, part->width, out + luma + static_cast<size_t>(y0 / 2) * joined.width, joined.width,
                          part->width, part->height / 2);
        y0 += part->height;
    }
    return joined;
}

Nv12Image Thumbnail(const Nv12View &frame, int maxWidth) {
    // The width is rounded down to even, with at least 2, and the height keeps the aspect ratio.
    // Example: 1920x1080 with maxWidth 641 gives 640, then 1080 * 640 / 1920 = 360.
    const int width = std::max(2, std::min(frame.width, maxWidth) & ~1);
    return Scaled(frame, width, std::max(2, static_cast<int>(static_cast<int64_t>(frame.height) * width / frame.width) & ~1));
}

Nv12Image Scaled(const Nv12View &frame, int width, int height) {
    Nv12Image t;
    t.width = width;
    t.height = height;
    // Luma plus half-height chroma: width * height * 3 / 2 bytes.
    t.bytes.resize(LumaBytes(t.width, t.height) * 3 / 2);
    const size_t srcLuma = LumaBytes(frame.width, frame.height), dstLuma = LumaBytes(t.width, t.height);
    libyuv::NV12Scale(frame.data, frame.width, frame.data + srcLuma, frame.width, frame.width, frame.height,
                      t.bytes.data(), t.width, t.bytes.data() + dstLuma, t.width, t.width, t.height,
                      libyuv::kFilterBox);
    return t;
}

}  // namespace twincam::common
