/*
 * Marks each fragment of a fragmented MP4 stream with a 32-byte prft box and a 25-byte clock-state
 * uuid box, and shifts the mfra index to match. Before is called on every muxer piece in order: it
 * counts the muxer's own bytes, takes the timescale from moov, and records where each marked moof
 * began in that count. Move later adds 57 bytes to each mfra offset for every moof marked at or
 * before it.
 */
#include "fragment_times.h"

#include <algorithm>
#include <cstring>

#include "mp4_fragments.h"

namespace twincam::serve {
namespace {

// prft version 1 is 8 header + 4 version/flags + 4 track + 8 NTP time + 8 media time = 32; the
// clock box is 8 header + 16 uuid + 1 flag byte = 25.
constexpr uint32_t kPrftSize = 32, kClockBoxSize = 8 + 16 + 1;
constexpr uint32_t kTrack = 1;  // the muxer's one track

uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The whole box of type at data's start: its size, or 0.
size_t Leading(const uint8_t *data, size_t size, const char *type) {
    if (size < 8 || std::memcmp(data + 4, type, 4) != 0) return 0;
    const size_t box = Be32(data);
    return box >= 8 && box <= size ? box : 0;
}

void Put(std::string &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
}

}  // namespace

std::string FragmentTimes::Before(const uint8_t *data, size_t size, bool clockSynchronized) {
    // The piece's offset in the muxer's own count, which is the count mfra's offsets use.
    const uint64_t at = seen_;
    seen_ += size;
    // The header (ftyp, then moov) gives the timescale.
    for (size_t off = 0, box = 0; off + 8 <= size; off += box) {
        box = Be32(data + off);
        if (box < 8 || box > size - off) break;
        if (std::memcmp(data + off + 4, "moov", 4) == 0) timescale_ = Mp4Timescale(data + off + 8, box - 8);
    }
    const size_t moof = Leading(data, size, "moof");
    const std::optional<int64_t> time = moof > 0 ? Mp4FragmentTime(data + 8, moof - 8) : std::nullopt;
    if (!time || timescale_ == 0) return "";
    // Times count from the first marked fragment: at timescale 90000, a time 180000 past it puts
    // the NTP stamp 2 s after start_.
    if (!firstTime_) firstTime_ = *time;
    marked_.push_back(at);
    const double seconds = static_cast<double>(*time - *firstTime_) / timescale_;
    std::string boxes;
    Put(boxes, kPrftSize, 4);
    boxes += "prft";
    Put(boxes, 0x01000000, 4);  // version 1; flags 0: the time the frame went to the encoder, as read
    Put(boxes, kTrack, 4);
    Put(boxes, common::NtpTime(start_ + common::WallSeconds(seconds)), 8);
    Put(boxes, static_cast<uint64_t>(*time), 8);
    Put(boxes, kClockBoxSize, 4);
    boxes += "uuid";
    boxes.append(reinterpret_cast<const char *>(kClockStateUuid), sizeof kClockStateUuid);
    boxes += static_cast<char>(clockSynchronized ? 1 : 0);
    return boxes;
}

bool FragmentTimes::IsIndex(const uint8_t *data, size_t size) { return Leading(data, size, "mfra") > 0; }

void FragmentTimes::Move(uint8_t *data, size_t size) const {
    const size_t mfra = Leading(data, size, "mfra");
    if (mfra == 0) return;
    Mp4MoveFragmentOffsets(data + 8, mfra - 8, [this](uint64_t offset) {
        // marked_ is ascending because seen_ only grows; with marks at 100 and 5000, offset 5000
        // counts 2 moofs and moves by 114.
        const auto before = std::upper_bound(marked_.begin(), marked_.end(), offset) - marked_.begin();
        return offset + static_cast<uint64_t>(before) * (kPrftSize + kClockBoxSize);
    });
}

}  // namespace twincam::serve
