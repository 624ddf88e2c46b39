// Playback on its own: segments written as the recorder writes them
// (fragments of a second, a key frame first), indexed from the files, cut
// across segments and read back, byte for byte; the times a request takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cut_body.h"
#include "event.h"
#include "mp4_cut.h"
#include "mp4_fragments.h"
#include "recordings.h"

using namespace twincam::serve;
using twincam::common::WallClock;
namespace fs = std::filesystem;

namespace {

constexpr int kFps = 30;

// An avc1 sample entry of 320x240 (its avcC left out: nothing here decodes).
std::string SampleEntry() {
    std::string entry(86, '\0');
    entry[3] = 86;
    entry.replace(4, 4, "avc1");
    entry[33] = 0x40, entry[32] = 0x01;  // 320
    entry[35] = static_cast<char>(0xf0);  // 240
    return entry;
}

// Every byte of frame n says n.
std::string FrameBytes(int n) { return std::string(100 + n % 7, static_cast<char>(n % 251)); }

std::string Materialize(const CutLayout &layout) {
    std::string out;
    for (const CutPiece &p : layout.pieces) {
        if (p.bytes != nullptr) {
            out += *p.bytes;
        } else {
            std::ifstream in(*p.path, std::ios::binary);
            in.seekg(p.offset);
            std::string part(static_cast<size_t>(p.length), '\0');
            in.read(part.data(), p.length);
            out += part;
        }
    }
    return out;
}

struct Store : testing::Test {
    fs::path dir = fs::path(testing::TempDir()) / ("twincam-playback-" + std::to_string(getpid()));
    WallClock::time_point t0 = WallClock::time_point(std::chrono::milliseconds(1797000000000));
    Store() {
        fs::remove_all(dir);
        fs::create_directories(dir / "cam0");
    }
    ~Store() override { fs::remove_all(dir); }

    // A segment of frames [first, first + count) of cam0, starting at t0 plus first frames.
    std::string Segment(int first, int count) {
        const fs::path data = dir / "frames.bin";
        std::ofstream(data, std::ios::binary | std::ios::trunc);
        CutTrack track;
        track.entries = {SampleEntry()};
        auto path = std::make_shared<const std::string>(data.string());
        int64_t at = 0;
        for (int i = 0; i < count; ++i) {
            const std::string bytes = FrameBytes(first + i);
            std::ofstream(data, std::ios::binary | std::ios::app) << bytes;
            track.samples.push_back({i * 3000LL, 3000, static_cast<uint32_t>(bytes.size()), 0, i % kFps == 0, 0});
            if (i % kFps == 0) track.chunks.push_back({path, at, 0, static_cast<size_t>(i), 0});
            track.chunks.back().bytes += static_cast<int64_t>(bytes.size());
            ++track.chunks.back().count;
            at += static_cast<int64_t>(bytes.size());
        }
        const auto start = t0 + std::chrono::milliseconds(first * 1000 / kFps);
        const fs::path file = dir / "cam0" / Recordings::Name(start);
        std::ofstream(file, std::ios::binary) << Materialize(FragmentedMp4({track}));
        return file.string();
    }
    // The frame numbers a cut file holds, read back from its bytes.
    static std::vector<int> Frames(const std::string &whole, const fs::path &as) {
        std::ofstream(as, std::ios::binary | std::ios::trunc) << whole;
        Mp4Fragments read;
        std::string error;
        EXPECT_TRUE(ReadFragments(as.string(), 0, &read, &error)) << error;
        std::vector<int> frames;
        for (const Mp4Sample &s : read.samples) frames.push_back(static_cast<unsigned char>(whole[s.offset]));
        return frames;
    }
};

}  // namespace

TEST_F(Store, ASegmentIsIndexedFromItsFileAndACutOneCountsForItsWholeFragments) {
    Segment(0, 60);
    const std::string cut = Segment(60, 60);
    fs::resize_file(cut, fs::file_size(cut) - 50);  // a power cut in its last fragment
    Recordings store(dir.string(), {0});
    store.Rebuild();
    ASSERT_EQ(store.Indexed(), 2u);
    const auto segments = store.Overlapping(0, t0, t0 + std::chrono::seconds(10));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0].second.seconds, 2.0);  // first frame to last, plus a frame
    EXPECT_EQ(segments[0].second.keys.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[1].second.seconds, 1.0);  // its first fragment alone is whole
    // /recordings says the same length.
    EXPECT_DOUBLE_EQ(store.List().front().seconds, 2.0);
    // Adjacent segments are one span, clipped to what is asked; a gap starts another.
    auto spans = store.Spans(0, t0 + std::chrono::milliseconds(500), t0 + std::chrono::seconds(10), 1.0 / kFps);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, t0 + std::chrono::milliseconds(500));
    EXPECT_NEAR(spans[0].seconds, 2.5, 1e-3);
    Segment(150, 30);  // a second later than the cut one ends
    store.Index(0, (dir / "cam0" / Recordings::Name(t0 + std::chrono::seconds(5))).string());
    spans = store.Spans(0, t0, t0 + std::chrono::seconds(10), 1.0 / kFps);
    ASSERT_EQ(spans.size(), 2u);
    WallClock::time_point first, last;
    ASSERT_TRUE(store.Range(0, &first, &last));
    EXPECT_EQ(first, t0);
    EXPECT_EQ(last, t0 + std::chrono::seconds(6));
    // Retention's deletions leave the index.
    store.Forget(0, t0);
    EXPECT_EQ(store.Overlapping(0, t0, t0 + std::chrono::seconds(1)).size(), 0u);
    EXPECT_EQ(store.Indexed(), 2u);
}

TEST_F(Store, ACorruptSegmentIsReadAsFarAsItHoldsAndNeverPastItsBytes) {
    const std::string path = Segment(0, 60);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Every byte of its boxes' heads, in turn, made the worst it can be: a size or count past the file, or zero.
    const fs::path bad = dir / "cam0" / Recordings::Name(t0 + std::chrono::hours(1));
    for (size_t at = 0; at < std::min<size_t>(bytes.size(), 1200); ++at) {
        for (const char value : {'\xff', '\0', '\x7f'}) {
            std::string broken = bytes;
            broken[at] = value;
            std::ofstream(bad, std::ios::binary | std::ios::trunc) << broken;
            Mp4Fragments read;
            std::string error;
            if (ReadFragments(bad.string(), 0, &read, &error)) {
                for (const Mp4Sample &s : read.samples) ASSERT_LE(s.offset + s.size, read.fileBytes) << at;
            }
        }
    }
}

TEST_F(Store, ACutAcrossSegmentsHoldsTheFramesOfItsSpanFromTheKeyFrameBefore) {
    Segment(0, 60);
    Segment(60, 60);
    Recordings store(dir.string(), {0});
    store.Rebuild();
    // From 1.505 s for a second: from the key frame at 1 s (frame 30) to the last frame before 2.505 s (75).
    const auto from = t0 + std::chrono::milliseconds(1505);
    CutTrack track;
    std::string why;
    ASSERT_TRUE(CutChannel(store, 0, from, 1.0, &track, &why)) << why;
    ASSERT_EQ(track.samples.size(), 46u);
    EXPECT_TRUE(track.samples.front().key);
    EXPECT_EQ(track.shownFrom, 15 * 3000);  // frame 45, captured at 1.5 s: the nearest to the instant asked
    EXPECT_EQ(track.lead, 0);
    for (size_t i = 1; i < track.samples.size(); ++i) EXPECT_GT(track.samples[i].dts, track.samples[i - 1].dts);
    std::vector<int> expected;
    for (int n = 30; n <= 75; ++n) expected.push_back(n % 251);
    EXPECT_EQ(Frames(Materialize(FragmentedMp4({track})), dir / "cut.mp4"), expected);
    // Before anything was recorded: the cut starts with the recording, after a lead; nothing at all is a refusal.
    ASSERT_TRUE(CutChannel(store, 0, t0 - std::chrono::seconds(1), 1.5, &track, &why));
    EXPECT_EQ(track.lead, 90000);
    EXPECT_EQ(track.samples.size(), 15u);
    EXPECT_FALSE(CutChannel(store, 0, t0 + std::chrono::seconds(30), 5, &track, &why));
    EXPECT_NE(why.find("nothing of cam0"), std::string::npos);
}

TEST_F(Store, AnyRangeOfACutIsTheSameBytesAsTheWhole) {
    Segment(0, 60);
    Recordings store(dir.string(), {0});
    store.Rebuild();
    CutTrack track;
    std::string why;
    ASSERT_TRUE(CutChannel(store, 0, t0 + std::chrono::milliseconds(300), 1.2, &track, &why));
    for (const CutLayout &layout : {ProgressiveMp4({track}), FragmentedMp4({track, track})}) {
        auto shared = std::make_shared<const CutLayout>(layout);
        const std::string whole = Materialize(layout);
        ASSERT_EQ(static_cast<int64_t>(whole.size()), layout.size);
        for (const auto &[first, count] : std::vector<std::pair<int64_t, int64_t>>{
                 {0, layout.size}, {1, 7}, {layout.size / 3, layout.size / 3}, {layout.size - 1, 1}}) {
            CutBody body(shared, first, count, nullptr);
            std::string got;
            char buf[333];
            for (ssize_t n; (n = body.Read(buf, sizeof buf, {}, {})) > 0;) got.append(buf, static_cast<size_t>(n));
            EXPECT_EQ(got, whole.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
        }
    }
}

TEST(PlaybackTimes, Rfc3339ReadsBackWithAnyOffsetAndNothingElse) {
    WallClock::time_point t;
    ASSERT_TRUE(ParseRfc3339("2026-12-14T12:00:05.25Z", &t));
    EXPECT_EQ(Rfc3339(t), "2026-12-14T12:00:05.250Z");
    WallClock::time_point same;
    ASSERT_TRUE(ParseRfc3339("2026-12-14T13:30:05.250+01:30", &same));
    EXPECT_EQ(same, t);
    ASSERT_TRUE(ParseRfc3339("2026-12-14T13:30:05.250 01:30", &same));  // a query's "+", decoded
    EXPECT_EQ(same, t);
    for (const char *bad : {"", "2026-12-14", "2026-12-14T12:00:05", "2026-12-14T25:00:05Z", "2026-13-14T12:00:05Z",
                            "2026-12-14T12:00:05.Z", "2026-12-14T12:00:05Zjunk", "../../etc/passwd",
                            "2026-12-14T12:00:05+1:00", "1969-12-31T23:59:59Z", "4000-01-01T00:00:00Z"}) {  // past 64-bit ns
        EXPECT_FALSE(ParseRfc3339(bad, &t)) << bad;
    }
}

TEST(PlaybackIndex, ASegmentTakesUnder64BytesAndTheWholeRangeListsAsOneSpan) {
    Recordings store("/nonexistent", {0});
    const WallClock::time_point t0 = WallClock::time_point(std::chrono::hours(490000));
    constexpr int kSegments = 100000;
    for (int i = 0; i < kSegments; ++i) {
        SegmentSummary s{t0 + std::chrono::seconds(2 * i), 2.0, 500000, {{0.0, 900}, {1.0, 250000}}};
        store.Index(0, s);
    }
    EXPECT_LT(store.IndexBytes() / kSegments, 64u);
    const auto spans = store.Spans(0, t0, t0 + std::chrono::hours(1000), 1.0 / kFps);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_DOUBLE_EQ(spans[0].seconds, 2.0 * kSegments);
}

// A segment read while it was written is indexed again when it closes, the
// newest or an older one: its keys are its latest, and once retention has
// deleted every segment the index holds nothing, whatever the order.
TEST(PlaybackIndex, SegmentsIndexedAgainAreForgottenWhole) {
    const WallClock::time_point t0 = WallClock::time_point(std::chrono::hours(490000));
    const auto at = [&](int i) { return t0 + std::chrono::seconds(2 * i); };
    const auto summary = [&](int i, int keys) {
        SegmentSummary s{at(i), 2.0, 1000, {}};
        for (int k = 0; k < keys; ++k) s.keys.push_back({0.5 * k, 100 + 10 * k});
        return s;
    };
    for (const int again : {2, 0}) {  // the newest, then the oldest
        Recordings store("/nonexistent", {0});
        for (int i = 0; i < 3; ++i) store.Index(0, summary(i, 1));
        store.Index(0, summary(again, 4));
        ASSERT_EQ(store.Indexed(), 3u);
        const auto found = store.Overlapping(0, at(again), at(again) + std::chrono::seconds(1));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].second.keys.size(), 4u) << again;
        EXPECT_EQ(store.Overlapping(0, at(1), at(1) + std::chrono::seconds(1))[0].second.keys.size(), 1u) << again;
        for (int i = 0; i < 3; ++i) store.Forget(0, at(i));
        EXPECT_EQ(store.IndexBytes(), 0u) << "indexed again: " << again;
        for (int i = 3; i < 6; ++i) store.Index(0, summary(i, 2));
        store.Forget(0, at(3));
        EXPECT_EQ(store.Overlapping(0, at(5), at(5) + std::chrono::seconds(1))[0].second.keys.size(), 2u);
    }
}
