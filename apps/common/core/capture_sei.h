// When a frame was captured, said inside the H.264 that carries it: an SEI
// "user data unregistered" message (payload type 5) with the project's
// UUID, before the access unit's first slice. Its payload, big-endian:
//   16 bytes  kCaptureSeiUuid
//    1 byte   version (1)
//    1 byte   count of captures (1; 2 for a pair of cameras)
//   and per capture, 26 bytes:
//    1 byte   camera id
//    1 byte   0
//    8 bytes  the frame's sequence number
//    8 bytes  its read time on the camera clock (CLOCK_MONOTONIC), ns
//    8 bytes  its read time in UTC, ns since 1970
// A receiver subtracts the UTC time from its own clock for the delay from
// capture, and matches streams by camera clock or sequence.
#ifndef TWINCAM_COMMON_CAPTURE_SEI_H
#define TWINCAM_COMMON_CAPTURE_SEI_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace twincam::common {

struct CaptureTime {
    int camera = 0;
    long long sequence = 0;
    int64_t cameraNs = 0, utcNs = 0;
};

// 6d43a2f0-51b8-4b7e-9c3a-7477696e63616d: "twincam" in its last seven bytes.
constexpr std::array<uint8_t, 16> kCaptureSeiUuid = {0x6d, 0x43, 0xa2, 0xf0, 0x51, 0xb8, 0x4b, 0x7e,
                                                     0x9c, 0x3a, 0x74, 0x77, 0x69, 0x6e, 0x63, 0x61};

// The SEI NAL unit with its start code, emulation prevention applied.
std::string CaptureSei(const std::vector<CaptureTime> &times);

// The captures the first of our SEI messages in an Annex B access unit
// names; none where it carries none (other SEI and NAL units are passed over).
std::vector<CaptureTime> ParseCaptureSei(const uint8_t *data, size_t size);

// Where the start code of the first slice (NAL types 1 to 5) begins in an
// Annex B access unit; size when it holds none.
size_t FirstSlice(const uint8_t *data, size_t size);

}  // namespace twincam::common

#endif  // TWINCAM_COMMON_CAPTURE_SEI_H
