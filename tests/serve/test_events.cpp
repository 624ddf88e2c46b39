// What the server notices and how it says so, apart from a camera: the
// motion detector's parts on pictures made here (noise, light, an object, a
// mask), the event model's order and bounded queues, and hooks run by a
// real shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detector.h"
#include "event_bus.h"
#include "event_stream.h"
#include "hook_options.h"
#include "hook_runner.h"

using namespace twincam::serve;
using Clock = std::chrono::steady_clock;
using twincam::common::WallClock;

namespace {

// Scene packs rows with no padding, so each row starts kWidth bytes after the one before.
constexpr int kWidth = 320, kHeight = 180;

// A still gray scene with sensor-like noise, at a brightness, with a bright
// square (a twentieth of the picture) at x where x >= 0.
std::vector<uint8_t> Scene(std::mt19937 &noise, double brightness, int x) {
    // Six gray levels of Gaussian grain, drawn afresh for each pixel of each frame, so still
    // frames differ from one another.
    std::normal_distribution<double> grain(0, 6);
    std::vector<uint8_t> luma(static_cast<size_t>(kWidth * kHeight));
    // sqrt(320 * 180 / 20) = sqrt(2880) ≈ 53.7, truncated to 53: a 2809-pixel square, just under a
    // twentieth of the picture.
    const int side = static_cast<int>(std::sqrt(kWidth * kHeight / 20.0));
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            // A gradient from 90 at the left to just under 120 at the right, shifted as a whole by
            // brightness; with a swing of 40 the noiseless values run from about 50 to 160.
            double v = 90 + 30.0 * c / kWidth + brightness + grain(noise);
            if (x >= 0 && c >= x && c < x + side && r >= 60 && r < 60 + side) v = 235;
            luma[static_cast<size_t>(r * kWidth + c)] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return luma;
}

struct Watched {
    int starts = 0, ends = 0;
    bool onAtEnd = false;
};

// Ten analysed frames a second for seconds; the object crosses from `from`
// to `to` seconds (none where from < 0); brightness swings by `swing` over 20 s.
Watched Watch(MotionDetector &detector, double seconds, double from, double to, double swing) {
    // A fixed seed gives each run the same grain, so its counts repeat.
    std::mt19937 noise(7);
    Watched run;
    bool on = false;
    const Clock::time_point t0{};
    for (int i = 0; i < seconds * 10; ++i) {
        const double t = i / 10.0;
        // The square's left edge goes from 0 toward kWidth - 60 = 260; crossing from 3 to 5, t = 4
        // gives 0.5 * 260 = 130, and the right edge stays within 260 + 53 = 313 of the 320
        // columns.
        const int x = from >= 0 && t >= from && t < to ? static_cast<int>((t - from) / (to - from) * (kWidth - 60)) : -1;
        // A 20 s sine: brightness peaks at +swing at t = 5 and moves at most about swing * 0.03
        // per frame, slow beside the object.
        const auto luma = Scene(noise, swing * std::sin(t * 2 * M_PI / 20), x);
        const auto v = detector.Analyse(luma.data(), kWidth, kWidth, kHeight,
                                        t0 + std::chrono::milliseconds(static_cast<int>(t * 1000)));
        run.starts += v.on && !on;
        run.ends += !v.on && on;
        on = v.on;
    }
    run.onAtEnd = on;
    return run;
}

}  // namespace

TEST(Motion, NoiseAndSlowLightAloneAreNoMotionButACrossingObjectIsOnceWithItsEnd) {
    MotionDetector still;
    // A minute of grain and a 40-level light swing with no object must raise nothing.
    const Watched quiet = Watch(still, 60, -1, -1, 40);
    EXPECT_EQ(quiet.starts, 0);

    for (int sensitivity : {1, 5, 10}) {
        MotionSettings settings;
        settings.sensitivity = sensitivity;
        MotionDetector detector(settings);
        const Watched crossing = Watch(detector, 12, 3, 5, 40);
        EXPECT_EQ(crossing.starts, 1) << "sensitivity " << sensitivity;
        EXPECT_EQ(crossing.ends, 1) << "sensitivity " << sensitivity;
        EXPECT_FALSE(crossing.onAtEnd);
    }
}

TEST(Motion, OnAfterAFewFramesOffAfterTheDelayAndAMaskHidesItsRegion) {
    MotionSettings settings;
    settings.offAfterSeconds = 3;
    MotionDetector detector(settings);
    // The object crosses from 2 s to 4 s: on within its first few frames, off 3 s after it left.
    std::mt19937 noise(3);
    double onAt = -1, offAt = -1;
    for (int i = 0; i < 100; ++i) {
        const double t = i / 10.0;
        // Here the square moves 120 columns a second: t = 3 puts it at 120, and its last frame, t
        // = 3.9, at 228.
        const int x = t >= 2 && t < 4 ? static_cast<int>((t - 2) * 120) : -1;
        const auto luma = Scene(noise, 0, x);
        const auto v = detector.Analyse(luma.data(), kWidth, kWidth, kHeight,
                                        Clock::time_point{} + std::chrono::milliseconds(i * 100));
        if (v.on && onAt < 0) onAt = t;
        if (!v.on && onAt >= 0 && offAt < 0) offAt = t;
    }
    // Frames come at 2.0 to 2.4 s; 2.45 allows for the floating-point t, so on must come within
    // five frames of the object appearing.
    EXPECT_GE(onAt, 2.0);
    EXPECT_LE(onAt, 2.45);
    // The object's last frame is 3.9 s; three seconds on is about 6.9 to 7.0, and the window
    // allows a frame or two either side.
    EXPECT_GE(offAt, 6.8);
    EXPECT_LE(offAt, 7.2);

    MaskRect band;
    std::string error;
    // The numbers are per cent of the frame, as the refusals below say; the band lies where the
    // square crosses.
    ASSERT_TRUE(ParseMaskRect("0,25,100,50", &band, &error)) << error;
    settings.mask = {band};
    MotionDetector masked(settings);
    // With no light swing the object is the only change, so under the mask nothing may start.
    EXPECT_EQ(Watch(masked, 12, 3, 5, 0).starts, 0);

    // Empty, three numbers, five, a negative, 60 followed by 50, and letters: each is refused with
    // a per cent message.
    for (const char *bad : {"", "1,2,3", "0,0,50,50,1", "-1,0,5,5", "60,0,50,10", "a,b,c,d"}) {
        EXPECT_FALSE(ParseMaskRect(bad, &band, &error)) << bad;
        EXPECT_NE(error.find("per cent"), std::string::npos) << error;
    }
}

TEST(Motion, ADownCameraStartsAfreshAndAnotherSizeIsTakenAsItComes) {
    MotionDetector detector;
    // The object enters at 0.5 s and is still there at the last frame, 1.9 s, so the detector ends
    // on.
    Watch(detector, 2, 0.5, 2, 0);
    EXPECT_TRUE(detector.on());
    detector.Reset();
    EXPECT_FALSE(detector.on());
    // After 320 by 180 frames, five flat 64 by 48 ones must show no movement.
    std::vector<uint8_t> small(64 * 48, 100);
    // A new size primes a new background: no motion from the change itself.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(detector.Analyse(small.data(), 64, 64, 48, Clock::time_point{}).moved);
}

TEST(EventModel, AMotionStartIsAlwaysFollowedByItsEndAndNeverStartsOnADownCamera) {
    EventBus bus({0, 1});
    ChannelStates state;
    // Subscribe fills state as the queue opens; 100 places are more than this test publishes, so
    // nothing drops.
    auto queue = bus.Subscribe("test", 100, &state);
    EXPECT_TRUE(state.at(0).up);
    const WallClock::time_point now = WallClock::now();

    EXPECT_FALSE(bus.Publish({EventKind::kMotionEnd, 0, now}));  // no start yet
    EXPECT_TRUE(bus.Publish({EventKind::kMotionStart, 0, now}));
    EXPECT_FALSE(bus.Publish({EventKind::kMotionStart, 0, now}));  // already on
    EXPECT_TRUE(bus.Publish({EventKind::kCameraLost, 0, now}));    // ends the motion first
    EXPECT_FALSE(bus.Publish({EventKind::kMotionStart, 0, now}));  // down: none
    EXPECT_TRUE(bus.Publish({EventKind::kCameraBack, 0, now}));
    EXPECT_TRUE(bus.Publish({EventKind::kMotionStart, 1, now}));
    // Adds motion-end:1 only, since channel 0 is no longer in motion.
    bus.EndMotions(now);  // as at a stop, or motion turned off

    std::vector<std::string> seen;
    uint64_t last = 0;
    // With a zero wait, Next returns false once the queue is empty, ending the loop without
    // blocking.
    for (Event e; queue->Next(std::chrono::seconds(0), &e);) {
        seen.push_back(std::string(KindName(e.kind)) + ":" + std::to_string(e.channel));
        EXPECT_GT(e.sequence, last);
        last = e.sequence;
    }
    // Refused publishes leave nothing; the four accepted ones and EndMotions give these six.
    EXPECT_EQ(seen, (std::vector<std::string>{"motion-start:0", "motion-end:0", "camera-lost:0", "camera-back:0",
                                              "motion-start:1", "motion-end:1"}));
    EXPECT_FALSE(bus.States().at(1).motion);

    std::string metrics;
    bus.AddMetrics(metrics);
    // The one motion-end counted for cam0 is the one camera-lost made.
    EXPECT_NE(metrics.find("twincam_events_total{kind=\"motion-end\",channel=\"cam0\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("twincam_motion_active{channel=\"cam1\"} 0\n"), std::string::npos);
}

TEST(EventModel, ASlowConsumerDropsItsOldestCountedAndBlocksNobody) {
    EventBus bus({0});
    auto slow = bus.Subscribe("slow", 4);
    auto fast = bus.Subscribe("fast", 1000);
    const WallClock::time_point now = WallClock::now();
    // Lost and back alternate (lost at even i), so each is a real change and all 100 are taken.
    for (int i = 0; i < 100; ++i) bus.Publish({i % 2 ? EventKind::kCameraBack : EventKind::kCameraLost, 0, now});
    EXPECT_EQ(slow->dropped(), 96);
    Event e;
    ASSERT_TRUE(slow->Next(std::chrono::seconds(0), &e));
    // Sequences 1 to 100 were given; the oldest 96 went, leaving 97 to 100.
    EXPECT_EQ(e.sequence, 97u);  // the newest four stayed
    std::string metrics;
    bus.AddMetrics(metrics);
    EXPECT_NE(metrics.find("twincam_event_drops_total{consumer=\"slow\"} 96\n"), std::string::npos);
    EXPECT_NE(metrics.find("twincam_event_drops_total{consumer=\"fast\"} 0\n"), std::string::npos);

    // A parked reader is woken once by the next event, and by the end.
    int wakes = 0;
    while (fast->Next(std::chrono::seconds(0), &e)) {
    }
    // The queue is empty, so the reader parks; the second callback is what wakes it.
    EXPECT_EQ(fast->NextOrPark(&e, [] {}, [&wakes] { ++wakes; }), NextEvent::kParked);
    bus.Publish({EventKind::kCameraLost, 0, now});
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(fast->NextOrPark(&e, [] {}, [&wakes] { ++wakes; }), NextEvent::kReady);
    // Taking that event emptied the queue, so the reader parks again.
    EXPECT_EQ(fast->NextOrPark(&e, [] {}, [&wakes] { ++wakes; }), NextEvent::kParked);
    bus.End();
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(fast->NextOrPark(&e, [] {}, [] {}), NextEvent::kEnded);
    EXPECT_FALSE(bus.Publish({EventKind::kCameraBack, 0, now}));
}

TEST(EventModel, EventsReadAsJsonAndAsServerSentEvents) {
    Event lost{EventKind::kCameraLost, 1, WallClock::time_point(std::chrono::milliseconds(1796248744123))};
    // The quotes must come out backslash-escaped in the JSON.
    lost.reason = "read \"failed\"";
    EXPECT_EQ(EventJson(lost), "{\"event\":\"camera-lost\",\"channel\":\"cam1\",\"time\":\"2026-12-02T21:59:04.123Z\","
                               "\"reason\":\"read \\\"failed\\\"\"}");
    // rfind at 0 tests a prefix: the event line, then a data line opening the JSON.
    EXPECT_EQ(SseMessage(lost).rfind("event: camera-lost\ndata: {", 0), 0u);
    EXPECT_EQ(StatesJson({{0, {true, true}}, {1, {false, false}}}),
              "{\"cam0\":{\"up\":true,\"motion\":true},\"cam1\":{\"up\":false,\"motion\":false}}");
}

namespace {

// A missing file reads as an empty string.
std::string Slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Hooks, RunWithTheEventInTheirEnvironmentAndOneThatHangsIsKilledWhileOthersRun) {
    char dir[] = "/tmp/twincam-hooks-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out", hung = std::string(dir) + "/hung";
    Hook kinds{};
    std::string error;
    // A bare motion is no kind; the error must name motion-start.
    EXPECT_FALSE(ParseHook("motion=echo", &kinds, &error));
    EXPECT_NE(error.find("motion-start"), std::string::npos);
    EXPECT_FALSE(ParseHook("camera-lost=", &kinds, &error));

    EventBus bus({0});
    // The first hook writes its shell's pid and then execs sleep, so that pid becomes the sleeping
    // process; camera-back's also exits 3.
    std::vector<Hook> hooks = {
        {EventKind::kCameraLost, "echo $$ > " + hung + "; exec sleep 60"},
        {EventKind::kMotionStart, "echo \"$TWINCAM_EVENT $TWINCAM_CHANNEL $TWINCAM_SHARE $TWINCAM_TIME\" >> " + out},
        {EventKind::kCameraBack, "echo \"$TWINCAM_EVENT\" >> " + out + "; exit 3"},
    };
    HookRunner runner(bus, hooks, 1.0);
    Event start{EventKind::kMotionStart, 0, WallClock::time_point(std::chrono::milliseconds(1796248744123))};
    start.share = 0.25;
    // The hanging hook starts first, so the other two must run while it hangs.
    bus.Publish({EventKind::kCameraLost, 0, WallClock::now()});
    bus.Publish({EventKind::kCameraBack, 0, WallClock::now()});
    bus.Publish(start);
    // Bounded: without a kill the test fails after 20 s rather than hanging.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (runner.killed() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runner.killed(), 1);
    EXPECT_EQ(runner.started(), 3);
    runner.Stop();
    const std::string written = Slurp(out);
    // Exiting 3 does not lose the line written before it.
    EXPECT_NE(written.find("camera-back\n"), std::string::npos) << written;
    EXPECT_NE(written.find("motion-start cam0 0.2500 2026-12-02T21:59:04.123Z\n"), std::string::npos) << written;
    // The hung one's shell is gone, not left behind.
    const int pid = std::stoi("0" + Slurp(hung));
    ASSERT_GT(pid, 0);
    // Signal 0 only tests that the process exists; non-zero means the killed sleep is gone.
    EXPECT_NE(kill(pid, 0), 0);
    std::string cleanup = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}
