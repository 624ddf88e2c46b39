// The channel's small pieces every front end relies on: the handle that
// detaches, the gate that keeps H.264 decodable, the stamps found again,
// the stereo channel's pairing and composing, and the frame tap.
#include <gtest/gtest.h>
#if TWINCAM_TEST_H264
#include <gst/gst.h>
#endif

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "attachment.h"
#include "channel.h"
#include "capture_sei.h"
#include "h264_encoder.h"
#include "key_frame_gate.h"
#include "nv12.h"
#include "stamp_queue.h"
#include "stereo_pairs.h"

using namespace twincam::serve;

TEST(ServeChannelParts, AnAttachmentDetachesExactlyOnceWhateverBecomesOfIt) {
    int detached = 0;
    {
        Attachment a([&detached] { ++detached; });
        Attachment moved = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_TRUE(moved);
        EXPECT_EQ(detached, 0);
    }
    EXPECT_EQ(detached, 1);  // the moved-to handle went, the moved-from one did nothing
    Attachment b([&detached] { ++detached; });
    b.Reset();
    b.Reset();
    EXPECT_EQ(detached, 2);
    Attachment c([&detached] { ++detached; });
    c = Attachment([&detached] { detached += 10; });  // replacing one detaches the old
    EXPECT_EQ(detached, 3);
    c = Attachment();
    EXPECT_EQ(detached, 13);
}

TEST(ServeChannelParts, TheGateOpensAtAKeyFrameAndAfterAFullQueueWaitsForTheNext) {
    KeyFrameGate gate;
    int asked = 0;
    const auto key = [&asked](bool is) {
        return [&asked, is] {
            ++asked;
            return is;
        };
    };
    EXPECT_FALSE(gate.Pass(false, false, key(false)));  // no start before a key frame
    EXPECT_TRUE(gate.Pass(false, false, key(true)));
    EXPECT_TRUE(gate.Pass(false, false, key(false)));
    EXPECT_EQ(asked, 2);                               // open and not full: not asked at all
    EXPECT_FALSE(gate.Pass(true, false, key(false)));  // fell behind: skip
    EXPECT_FALSE(gate.Pass(false, false, key(false)));  // still skipping though the queue drained
    EXPECT_TRUE(gate.Pass(true, false, key(true)));     // a key frame starts it again, full or not
    EXPECT_FALSE(gate.Pass(true, true, key(true)));     // but never into a queue that stopped draining
    EXPECT_FALSE(gate.Pass(false, false, key(false)));
    EXPECT_TRUE(gate.Pass(false, false, key(true)));
    gate.Close();
    EXPECT_FALSE(gate.Pass(false, false, key(false)));
}

TEST(ServeChannelParts, StampsAreFoundByTimePassingOverWhatThePipelineDropped) {
    twincam::common::StampQueue<std::string> stamps(3);
    stamps.Add(10, "a");
    stamps.Add(20, "b");
    stamps.Add(30, "c");
    EXPECT_EQ(stamps.Take(20).value_or("none"), "b");  // "a" was dropped on the way
    EXPECT_FALSE(stamps.Take(10));                      // and is forgotten
    EXPECT_FALSE(stamps.Take(25));                      // never added
    EXPECT_EQ(stamps.Take(30).value_or("none"), "c");
    for (uint64_t t = 40; t < 100; t += 10) stamps.Add(t, std::to_string(t));
    EXPECT_FALSE(stamps.Take(40));                      // bounded: the oldest went first
    EXPECT_EQ(stamps.Take(70).value_or("none"), "70");
}

TEST(ServeChannelParts, TheCaptureSeiHoldsNoStartCodeAndGoesBeforeTheFirstSlice) {
    // Zeros everywhere a start code could hide: sequence 1 << 32, camera time 1, UTC 0.
    const std::string sei = twincam::common::CaptureSei({{1, 1LL << 32, 1, 0}});
    ASSERT_EQ(sei.substr(0, 5), std::string("\0\0\0\1\6", 5));
    for (size_t i = 5; i + 2 < sei.size(); ++i) {
        EXPECT_FALSE(sei[i] == 0 && sei[i + 1] == 0 && static_cast<unsigned char>(sei[i + 2]) <= 2) << "at " << i;
    }
    EXPECT_EQ(static_cast<unsigned char>(sei.back()), 0x80);
    const std::string unit = std::string("\0\0\0\1\x67sps\0\0\0\1\x68pps\0\0\1\x65slice", 25);
    const auto *bytes = reinterpret_cast<const uint8_t *>(unit.data());
    EXPECT_EQ(twincam::common::FirstSlice(bytes, unit.size()), 16u);  // the IDR's start code, its leading zero too
    EXPECT_EQ(twincam::common::FirstSlice(bytes, 15), 15u);            // no slice: at the end
}

// What a receiver reads back: the captures of every shape the writer makes,
// found past a foreign SEI and parameter sets, and nothing from a cut or a
// look-alike.
TEST(ServeChannelParts, TheCaptureSeiReadsBackAsWrittenAndNothingFromAPartOfIt) {
    using twincam::common::CaptureTime;
    const auto read = [](const std::string &unit) {
        return twincam::common::ParseCaptureSei(reinterpret_cast<const uint8_t *>(unit.data()), unit.size());
    };
    const std::vector<CaptureTime> pair = {{0, 1LL << 32, 1, 0}, {1, 7, 0x0300000001LL, 1765400000123456789LL}};
    const std::string foreign("\0\0\1\6\5\x12" "0123456789abcdefxx\x80", 25);  // user data of another UUID
    const std::string unit = std::string("\0\0\0\1\x67sps", 8) + foreign + twincam::common::CaptureSei(pair) +
                             std::string("\0\0\1\x65slice", 9);
    const auto fields = [](const std::vector<CaptureTime> &times) {
        std::vector<std::tuple<int, long long, int64_t, int64_t>> out;
        for (const CaptureTime &t : times) out.emplace_back(t.camera, t.sequence, t.cameraNs, t.utcNs);
        return out;
    };
    EXPECT_EQ(fields(read(unit)), fields(pair));
    const std::string sei = twincam::common::CaptureSei({pair[1]});
    for (size_t cut = 0; cut + 1 < sei.size(); ++cut) EXPECT_TRUE(read(sei.substr(0, cut)).empty()) << cut;
    EXPECT_TRUE(read(foreign).empty());
}

namespace {

using twincam::common::Frame;
using twincam::common::FramePtr;

// A 4x2 frame of camera, read at ms, its luma all `luma`.
FramePtr At(int camera, long long sequence, int ms, bool placeholder = false) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(12, static_cast<uint8_t>(camera == 0 ? 50 : 200));
    Frame f;
    f.camera = camera;
    f.sequence = sequence;
    f.width = 4;
    f.height = 2;
    f.data = bytes->data();
    f.size = bytes->size();
    f.readAt = twincam::common::Clock::time_point(std::chrono::milliseconds(ms));
    f.placeholder = placeholder;
    return FramePtr(new Frame(f), [bytes](const Frame *done) { delete done; });
}

// (camera 0's sequence, camera 1's) of a pair; -1 for "no signal".
std::pair<long long, long long> Of(const std::optional<StereoPairs::Pair> &pair) {
    if (!pair) return {-2, -2};
    const auto seq = [](const FramePtr &f) { return f->placeholder ? -1 : f->sequence; };
    return {seq((*pair)[0]), seq((*pair)[1])};
}

}  // namespace

TEST(ServeStereo, FramesPairWithinHalfAPeriodAndOneLeftAloneIsDroppedNotShownTwice) {
    StereoPairs pairs(16'000'000);  // 30 fps
    const std::pair<long long, long long> none{-2, -2};
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 1, 1000))), none);
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 1, 1001))), std::make_pair(1LL, 1LL));
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 2, 1034))), none);  // camera 1 first this time: it waits
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 2, 1034))), std::make_pair(2LL, 2LL));
    // Camera 1 skips a frame: camera 0's waits, then gives way to its next.
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 3, 1067))), none);
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 4, 1100))), none);
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 4, 1101))), std::make_pair(4LL, 4LL));
    // Too far apart: the older goes unpaired and the newer waits for its partner.
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 5, 1133))), none);
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 6, 1166))), none);
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 6, 1167))), std::make_pair(6LL, 6LL));
    EXPECT_EQ(pairs.pairs(), 4);
    EXPECT_EQ(pairs.unpaired(0), 2);  // 3 and 5
    EXPECT_EQ(pairs.unpaired(1), 0);
    EXPECT_EQ(pairs.lastSkewNs(), 1'000'000);
}

TEST(ServeStereo, ADownCameraShowsNoSignalWhileTheOtherPacesAndBothDownStillMakePictures) {
    StereoPairs pairs(16'000'000);
    const std::pair<long long, long long> none{-2, -2};
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 1, 1000))), none);
    // Camera 1 goes down: its "no signal" takes the frame that waited, then every one of camera 0's.
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 0, 1010, true))), std::make_pair(1LL, -1LL));
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 2, 1033))), std::make_pair(2LL, -1LL));
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 3, 1066))), std::make_pair(3LL, -1LL));
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 0, 1510, true))), none);  // a newer "no signal" waits for camera 0
    // Both down: camera 0's "no signal" paces, with camera 1's newest.
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 0, 1600, true))), std::make_pair(-1LL, -1LL));
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 0, 2010, true))), none);
    // Camera 1 is back first: camera 0's "no signal" stands beside its frames.
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 50, 2100))), std::make_pair(-1LL, 50LL));
    EXPECT_EQ(Of(pairs.Offer(0, At(0, 60, 2133))), none);  // camera 0 back: pairs again
    EXPECT_EQ(Of(pairs.Offer(1, At(1, 51, 2133))), std::make_pair(60LL, 51LL));
    EXPECT_EQ(pairs.unpaired(0) + pairs.unpaired(1), 0);
    EXPECT_EQ(pairs.pairs(), 1);  // "no signal" makes no pair of captures
}

TEST(ServeStereo, EachHalfIsCopiedWholeToItsPlaceBesideOrAboveTheOther) {
    const FramePtr left = At(0, 1, 0), right = At(1, 1, 0);
    const twincam::common::Nv12Image beside = twincam::common::SideBySide(left->view(), right->view());
    const twincam::common::Nv12Image stacked = twincam::common::Stacked(left->view(), right->view());
    ASSERT_EQ(beside.width, 8);
    ASSERT_EQ(beside.height, 2);
    ASSERT_EQ(stacked.width, 4);
    ASSERT_EQ(stacked.height, 4);
    ASSERT_EQ(beside.bytes.size(), 24u);
    ASSERT_EQ(stacked.bytes.size(), 24u);
    for (int row = 0; row < 3; ++row) {  // two luma rows, one chroma row
        for (int x = 0; x < 8; ++x) EXPECT_EQ(beside.bytes[row * 8 + x], x < 4 ? 50 : 200) << row << "," << x;
    }
    // Top-bottom: camera 0's luma rows, camera 1's, then the chroma rows in the same order.
    const std::vector<uint8_t> rows = {50, 50, 200, 200, 50, 200};
    for (int row = 0; row < 6; ++row) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(stacked.bytes[row * 4 + x], rows[row]) << row << "," << x;
    }
}

// The tap: a consumer that takes a second per frame holds up neither the
// reader nor another consumer; it only drops, and counts what it dropped.
TEST(ServeFrameTap, ASlowConsumerDropsWhileAnotherGetsEveryFrameTheReaderRead) {
    Channel channel(0, Channel::Settings{{30, 640, 480}, 80, {}, {}, 0, 0});
    ASSERT_TRUE(channel.Start());
    std::mutex mutex;
    std::condition_variable got;
    std::vector<long long> fast;
    auto sleeper = channel.Tap([](FramePtr) { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    auto other = channel.Tap([&](FramePtr frame) {
        std::lock_guard<std::mutex> lock(mutex);
        fast.push_back(frame->sequence);
        got.notify_all();
    });
    // The test is the reader: each step waits for the other consumer alone,
    // so whatever the machine's load, the sleeper is the only one behind.
    constexpr size_t kSteps = 20;
    for (size_t i = 1; i <= kSteps; ++i) {
        channel.Step();
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(got.wait_for(lock, std::chrono::seconds(30), [&] { return fast.size() == i; })) << "step " << i;
    }
    sleeper->Stop();
    other->Stop();
    EXPECT_EQ(channel.Figures().source.read, static_cast<long>(kSteps));
    for (size_t i = 1; i < fast.size(); ++i) EXPECT_LT(fast[i - 1], fast[i]);  // each once, in order
    EXPECT_EQ(other->dropped(), 0);
    EXPECT_GE(sleeper->dropped(), 1);
    EXPECT_LE(sleeper->taken() + sleeper->dropped(), static_cast<long>(kSteps));
    channel.Stop();
    EXPECT_TRUE(channel.Close());
}

#if TWINCAM_TEST_H264
namespace {

// The sequence of the first capture in an access unit's capture SEI, or -1.
long long SeiSequence(const uint8_t *data, size_t size) {
    const auto &uuid = twincam::common::kCaptureSeiUuid;
    const uint8_t *at = std::search(data, data + size, uuid.begin(), uuid.end());
    if (at == data + size) return -1;
    std::vector<uint8_t> payload;  // emulation prevention undone: a 3 after two zeros is not the payload's
    int zeros = 0;
    for (const uint8_t *p = at + uuid.size(); p < data + size && payload.size() < 12; ++p) {
        if (*p == 3 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        zeros = *p == 0 ? zeros + 1 : 0;
        payload.push_back(*p);
    }
    if (payload.size() < 12) return -1;
    long long sequence = 0;  // after version, count, camera and a zero
    for (int i = 4; i < 12; ++i) sequence = sequence << 8 | payload[i];
    return sequence;
}

}  // namespace

// Frames dropped inside the encoder's pipeline (by the pipeline itself, and
// by the queue in front of it) never leave their capture time behind on
// another frame: every unit's SEI names the frame its time is of.
TEST(ServeH264Encoder, EveryUnitsCaptureSeiIsOfItsOwnFrameWhateverThePipelineDropped) {
    constexpr int kSide = 64, kFrames = 90;
    auto encoder = MakeH264Encoder(0, {"identity drop-probability=0.3 ! x264enc tune=zerolatency "
                                       "speed-preset=ultrafast key-int-max=5", 30, kSide, kSide});
    if (encoder == nullptr) GTEST_SKIP() << "this build has no H.264";
    std::mutex mutex;
    std::vector<std::pair<twincam::common::Clock::time_point, long long>> units;  // (pts as read time, SEI's sequence)
    Attachment attached = encoder->Attach([&](const EncodedFrame &unit) {
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(unit.buffer, &map, GST_MAP_READ));
        const long long sequence = SeiSequence(map.data, map.size);
        gst_buffer_unmap(unit.buffer, &map);
        std::lock_guard<std::mutex> lock(mutex);
        units.emplace_back(unit.readAt, sequence);
    });
    const auto start = twincam::common::Clock::now();
    const auto readAt = [start](long long sequence) { return start + std::chrono::milliseconds(33 * sequence); };
    for (long long sequence = 0; sequence < kFrames; ++sequence) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(kSide * kSide * 3 / 2, static_cast<uint8_t>(sequence * 2));
        Frame f;
        f.sequence = sequence;
        f.width = f.height = kSide;
        f.data = bytes->data();
        f.size = bytes->size();
        f.readAt = readAt(sequence);
        encoder->Hand(FramePtr(new Frame(f), [bytes](const Frame *done) { delete done; }));
        if (sequence % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever is still inside comes out within the pipeline's latency.
    for (size_t seen = 0;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::lock_guard<std::mutex> lock(mutex);
        if (units.size() == seen) break;
        seen = units.size();
    }
    attached.Reset();
    encoder->Stop();
    ASSERT_FALSE(units.empty());
    EXPECT_LT(units.size(), static_cast<size_t>(kFrames)) << "the pipeline dropped none";
    for (const auto &[at, sequence] : units) {
        const long long own = std::chrono::round<std::chrono::milliseconds>(at - start).count() / 33;
        EXPECT_EQ(sequence, own) << "a unit carries another frame's capture time";
    }
}
#endif  // TWINCAM_TEST_H264
