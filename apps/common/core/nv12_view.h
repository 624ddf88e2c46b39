// NV12 frames as the cameras deliver them: a luma plane followed by
// interleaved chroma at half the resolution, seen in place or held by value.
#ifndef TWINCAM_APPS_NV12_VIEW_H
#define TWINCAM_APPS_NV12_VIEW_H

#include <cstdint>
#include <vector>

namespace twincam::common {

struct Nv12View {
    const uint8_t *data;
    int width;
    int height;
};

// An NV12 image held by value.
struct Nv12Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
    Nv12View view() const { return {bytes.data(), width, height}; }
};

}  // namespace twincam::common

#endif  // TWINCAM_APPS_NV12_VIEW_H
