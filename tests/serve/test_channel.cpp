// The channel's small pieces every front end relies on: the handle that
// detaches, the gate that keeps H.264 decodable, the stamps found again.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "attachment.h"
#include "capture_sei.h"
#include "key_frame_gate.h"
#include "stamp_queue.h"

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
    StampQueue<std::string> stamps(3);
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
