// What a recorded segment holds, read from its boxes alone: the video
// track's sample entry and timescale, and every sample of its whole
// fragments (time, size, place in the file, key or not). A fragment whose
// bytes are not all in the file (a cut, a full disk) is not read, so a
// segment cut anywhere counts for what plays.
#ifndef TWINCAM_SERVE_MP4_FRAGMENTS_H
#define TWINCAM_SERVE_MP4_FRAGMENTS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace twincam::serve {

struct Mp4Sample {
    int64_t dts = 0;  // in the track's timescale
    uint32_t duration = 0, size = 0;
    int32_t cts = 0;  // presentation minus decoding time
    int64_t offset = 0;  // its first byte in the file
    bool key = false;
};

struct Mp4Fragments {
    uint32_t timescale = 0;
    std::string sampleEntry;  // the first entry of the track's stsd, box and all (avc1 with its avcC)
    int64_t firstDts = 0;     // of the file's first sample, wherever reading began
    int64_t fileBytes = 0;
    std::vector<Mp4Sample> samples;
    struct Start {
        int64_t dts, moof;  // a fragment's first sample's time and its moof's offset
        bool key;
    };
    std::vector<Start> fragments;
    // Whether the board's clock was synchronized while its fragments were
    // written (each says so beside its moof): true only if every one said
    // so; nothing where none said (recorded before they did).
    std::optional<bool> clockSynchronized;

    // From the first sample's start to the last one's end, in seconds.
    double Seconds() const;
};

// Reads path's header and its fragments from the moof at byte `from` (0:
// the first) on; false, with *error, where it holds no playable fragment
// there or is not a fragmented MP4.
bool ReadFragments(const std::string &path, int64_t from, Mp4Fragments *out, std::string *error);

// Boxes as the muxer hands them over, each whole (a box's body: what
// follows its 8-byte header). The track's timescale from a moov; 0 where
// there is none.
uint32_t Mp4Timescale(const uint8_t *moov, size_t size);
// A moof's first sample's decoding time (its tfdt); nothing where there is none.
std::optional<int64_t> Mp4FragmentTime(const uint8_t *moof, size_t size);
// Each moof offset in an mfra's tfra boxes, made moved(offset).
void Mp4MoveFragmentOffsets(uint8_t *mfra, size_t size, const std::function<uint64_t(uint64_t)> &moved);

// The box of ours that says, before each moof, whether the board's clock
// was synchronized: a "uuid" box of this type, then 1 byte, 1 or 0.
inline constexpr uint8_t kClockStateUuid[16] = {0x6d, 0x43, 0xa2, 0xf0, 0x51, 0xb8, 0x4b, 0x7e,
                                                0x9c, 0x3a, 0x63, 0x6c, 0x6f, 0x63, 0x6b, 0x31};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MP4_FRAGMENTS_H
