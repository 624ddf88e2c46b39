// A span of recordings cut into one MP4 without decoding: each channel's
// samples captured in the span, from the key frame at or before its start
// (an edit list hides what comes before the asked instant), laid out as a
// progressive MP4 (one moov, then the samples) or a fragmented one. The
// layout is a list of pieces, each a few bytes made here or a part of a
// recorded file, so that any byte range of the whole is read without
// writing it anywhere.
#ifndef TWINCAM_SERVE_MP4_CUT_H
#define TWINCAM_SERVE_MP4_CUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recordings.h"

namespace twincam::serve {

// Every cut's tracks count time at 90 kHz, so that tracks from files of any timescale line up.
constexpr uint32_t kCutTimescale = 90000;

struct CutTrack {
    struct Sample {
        int64_t dts;
        uint32_t duration, size;
        int32_t cts;
        bool key;
        uint16_t entry;  // its sample entry, in entries
    };
    // Samples that follow each other in one file.
    struct Chunk {
        std::shared_ptr<const std::string> path;
        int64_t offset = 0, bytes = 0;
        size_t first = 0, count = 0;
    };
    std::vector<std::string> entries;  // the sample entries (avc1), as the files have them
    std::vector<Sample> samples;
    std::vector<Chunk> chunks;
    int64_t shownFrom = 0;  // the first shown sample's time: the frame captured at the asked instant
    int64_t lead = 0;       // nothing shown for this long first (recording began after the asked instant)
    uint16_t width = 0, height = 0;

    int64_t End() const { return samples.empty() ? 0 : samples.back().dts + samples.back().duration; }
};

// The samples of channel captured in [from, from + seconds), beginning at
// the key frame at or before from; false, with *why, where none was recorded.
bool CutChannel(const Recordings &recordings, int channel, common::WallClock::time_point from, double seconds,
                CutTrack *track, std::string *why);

struct CutPiece {
    std::shared_ptr<const std::string> bytes;  // made here; or
    std::shared_ptr<const std::string> path;   // a part of this file
    int64_t offset = 0, length = 0;
};
struct CutLayout {
    std::vector<CutPiece> pieces;
    std::vector<int64_t> starts;  // each piece's first byte in the whole
    int64_t size = 0;
    void Add(CutPiece piece);
};

// One moov before the samples: plays in any player.
CutLayout ProgressiveMp4(const std::vector<CutTrack> &tracks);
// A moov without samples, then a fragment per chunk: a player starts at once.
CutLayout FragmentedMp4(const std::vector<CutTrack> &tracks);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_MP4_CUT_H
