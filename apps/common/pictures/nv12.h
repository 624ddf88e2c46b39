// The conversions of NV12 frames the programs and the Python module share
// (libyuv, BT.601 limited range).
#ifndef TWINCAM_APPS_NV12_H
#define TWINCAM_APPS_NV12_H

#include <cstdint>
#include <vector>

#include "nv12_view.h"

namespace twincam::common {

// The interleaved chroma split into planes, as 4:2:0 planar formats keep
// it: u and v are resized to (width/2) * (height/2) bytes each.
void SplitChroma(const Nv12View &frame, std::vector<uint8_t> *u, std::vector<uint8_t> *v);

// R, G, B bytes in that order into rgb, width * height * 3 of them.
void Nv12ToRgb(const Nv12View &frame, uint8_t *rgb);

// Two frames in one, left beside right, the lower one padded with black.
Nv12Image SideBySide(const Nv12View &left, const Nv12View &right);

// Two frames in one, top above bottom, the narrower one padded with black.
Nv12Image Stacked(const Nv12View &top, const Nv12View &bottom);

// A copy of the frame scaled to at most maxWidth pixels wide (even sizes).
Nv12Image Thumbnail(const Nv12View &frame, int maxWidth);

// A copy of the frame scaled to width x height (even sides).
Nv12Image Scaled(const Nv12View &frame, int width, int height);

}  // namespace twincam::common

#endif  // TWINCAM_APPS_NV12_H
