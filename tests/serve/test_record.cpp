// The segments on disk: their names, their listing, and what retention deletes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recordings.h"
#include "retention.h"

using namespace twincam::serve;
using twincam::common::WallClock;
namespace fs = std::filesystem;

namespace {

struct Segments : testing::Test {
    // A directory of this process's own: ctest runs each case in a process, side by side.
    fs::path dir = fs::path(testing::TempDir()) / ("twincam-segments-" + std::to_string(getpid()));
    Segments() {
        fs::remove_all(dir);
        fs::create_directories(dir / "cam0");
        fs::create_directories(dir / "cam1");
    }
    ~Segments() override { fs::remove_all(dir); }
    // A segment of camera that started `ago` before now, of bytes.
    std::string Write(int camera, std::chrono::seconds ago, size_t bytes) {
        const std::string name = Recordings::Name(WallClock::now() - ago);
        std::ofstream(dir / ("cam" + std::to_string(camera)) / name) << std::string(bytes, 'x');
        return name;
    }
};

}  // namespace

TEST(ServeRecordParts, ANameIsTheStartInUtcAndOnlyThatNameReadsBack) {
    const WallClock::time_point start = WallClock::time_point(std::chrono::milliseconds(1796774400123));
    const std::string name = Recordings::Name(start);
    EXPECT_EQ(name, "2026-12-09T00-00-00.123Z.mp4");
    WallClock::time_point back;
    ASSERT_TRUE(Recordings::ParseName(name, &back));
    EXPECT_EQ(back, start);
    for (const char *other : {"2026-12-09T00-00-00.123Z.mp", "2026-12-09T00-00-60.123Z.mp4",
                              "2026-13-09T00-00-00.123Z.mp4", "2026-12-09T00-00-00.123Z.mp4x", "../../etc/passwd",
                              ".2026-12-09T00-00-00.123Z.mp4", "2026-12-09T00-00-0+.123Z.mp4"}) {
        EXPECT_FALSE(Recordings::ParseName(other, &back)) << other;
    }
}

TEST_F(Segments, TheListIsEveryRecordedCameraInTimeOrderAndNothingElse) {
    const std::string newest = Write(1, std::chrono::seconds(10), 3);
    const std::string oldest = Write(0, std::chrono::seconds(300), 5);
    const std::string middle = Write(0, std::chrono::seconds(100), 4);
    std::ofstream(dir / "cam0" / ".hidden.mp4") << "x";
    std::ofstream(dir / "cam0" / "notes.txt") << "x";
    fs::create_directories(dir / "cam2");
    std::ofstream(dir / "cam2" / Recordings::Name(WallClock::now())) << "x";  // not a recorded camera
    Recordings recordings(dir.string(), {0, 1});
    const std::vector<Segment> list = recordings.List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].file, oldest);
    EXPECT_EQ(list[1].file, middle);
    EXPECT_EQ(list[2].file, newest);
    EXPECT_EQ(list[2].camera, 1);
    EXPECT_EQ(list[0].bytes, 5);
    EXPECT_EQ(recordings.Path("cam1/" + newest).value_or(""), (dir / "cam1" / newest).string());
    EXPECT_FALSE(recordings.Path("cam2/" + newest));
    EXPECT_NE(recordings.Json().find("\"file\":\"cam0/" + oldest + "\""), std::string::npos);
}

TEST_F(Segments, RetentionDeletesTheOldestPastTheLimitsAndNeverWhatIsBeingWritten) {
    const std::string oldest = Write(0, std::chrono::seconds(400), 1000);
    const std::string writing = Write(1, std::chrono::seconds(300), 1000);
    const std::string old = Write(0, std::chrono::seconds(200), 1000);
    const std::string recent = Write(0, std::chrono::seconds(5), 1000);
    Recordings recordings(dir.string(), {0, 1});
    std::vector<int> deleted;
    const std::set<std::string> busy = {(dir / "cam1" / writing).string()};
    // 4000 bytes against 2500: the oldest that may go, until under.
    const std::map<int, long long> held =
        Retain(recordings, {0, 2500}, busy, false, [&deleted](int camera) { deleted.push_back(camera); });
    EXPECT_EQ(deleted, std::vector<int>({0, 0}));
    EXPECT_EQ(held, (std::map<int, long long>{{0, 1000}, {1, 1000}}));  // what is left, per camera
    EXPECT_FALSE(fs::exists(dir / "cam0" / oldest));
    EXPECT_FALSE(fs::exists(dir / "cam0" / old));
    EXPECT_TRUE(fs::exists(dir / "cam1" / writing));
    EXPECT_TRUE(fs::exists(dir / "cam0" / recent));
    // By age: what ended more than a minute ago, unless it is being written.
    Retain(recordings, {60, 0}, busy, false, [&deleted](int camera) { deleted.push_back(camera); });
    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "cam1" / writing));
    // A write that failed for space takes one segment, whatever the limits.
    Retain(recordings, {}, {}, true, [&deleted](int camera) { deleted.push_back(camera); });
    EXPECT_EQ(deleted.size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "cam1" / writing));
    EXPECT_TRUE(fs::exists(dir / "cam0" / recent));
}

#ifdef TWINCAM_TEST_H264
#include <gst/gst.h>

#include "pre_roll.h"

// The seconds before a motion: from the key frame at or before them, never more than its bound.
TEST(ServeRecordParts, ThePreRollKeepsFromTheKeyFrameBeforeItsSecondsWithinItsBytes) {
    gst_init(nullptr, nullptr);
    GstCaps *caps = gst_caps_new_empty_simple("video/x-h264");
    const auto t0 = twincam::common::Clock::now();
    const auto feed = [&](PreRoll &roll, int frames) {
        for (int i = 0; i < frames; ++i) {
            EncodedFrame f;
            f.buffer = gst_buffer_new_allocate(nullptr, 1000, nullptr);
            f.caps = caps;
            f.readAt = t0 + std::chrono::milliseconds(i * 1000 / 30);
            f.key = i % 30 == 0;
            roll.Keep(f);
            gst_buffer_unref(f.buffer);
        }
    };
    PreRoll roll(2.0, 1 << 20);
    feed(roll, 150);  // 5 s, a key frame a second
    std::vector<EncodedFrame> kept = roll.Take();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(kept.front().key);
    const auto newest = kept.back().readAt;
    EXPECT_LE(kept.front().readAt, newest - std::chrono::seconds(2));
    EXPECT_GT(kept.front().readAt, newest - std::chrono::seconds(3));
    for (EncodedFrame &f : kept) gst_buffer_unref(f.buffer), gst_caps_unref(f.caps);
    EXPECT_EQ(roll.size(), 0u);
    // A bound under the seconds' bytes: what is kept stays within it and a group.
    PreRoll small(5.0, 40 * 1000);
    feed(small, 150);
    EXPECT_LE(small.bytes(), 40 * 1000 + 30 * 1000);
    EXPECT_GT(small.bytes(), 0);
    gst_caps_unref(caps);
}
#endif
