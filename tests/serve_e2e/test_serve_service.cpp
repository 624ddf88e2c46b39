// twincam-serve under a service manager: its notifications and watchdog.
#include "serve_support.h"

using namespace serve_test;

namespace {

// The service manager's side, through a notification socket of the test's
// own: READY, the cameras' state, watchdog pings twice a period while
// healthy; none once a read hangs in the library; and SIGTERM still ends
// the server within 5 s, naming the camera stuck.
TEST_F(Serve, WatchdogPingsStopWhenAReadHangsAndSigtermStillEndsIt) {
    NotifySocket notify(dir_ / "notify");
    // The 60th read, 2 s in, never returns.
    Start({"--camera", "0"}, true, "640x480",
          {"TWINCAM_SIM_PACE=1", notify.env(), "WATCHDOG_USEC=1000000", "TWINCAM_SIM_FAULTS=read@60=hang"});
    const auto said = notify.Listen(std::chrono::seconds(8));
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front().first.rfind("READY=1\nSTATUS=camera 0 delivering", 0), 0u) << said.front().first;
    const std::vector<double> pings = NotifySocket::Pings(said);
    ASSERT_GE(pings.size(), 2u) << "pings while healthy";
    EXPECT_LT(pings[1] - pings[0], 0.8) << "twice a period";
    EXPECT_LT(pings.back(), 5.5) << "none once the read hung past the limit";

    kill(pid_, SIGTERM);
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(twincam::test::Wait(pid_), 1);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    pid_ = -1;
    EXPECT_NE(Slurp(dir_ / "stderr").find("camera 0 has been stuck inside a library call"), std::string::npos);
    EXPECT_TRUE(notify.SaidStopping());
}

// The watchdog asks HTTP and RTSP on their ports; its own connections pass
// the per-address limits, so a client holding every connection its address
// may have (here, loopback's too) does not stop the pings.
TEST_F(Serve, WatchdogProbesBothPortsPastTheirPerAddressLimits) {
    NotifySocket notify(dir_ / "notify");
    const int port = Start({"--camera", "0", "--max-per-address", "2", "--head-timeout", "30", "--idle-timeout", "30"},
                           true, "320x240", {"TWINCAM_SIM_PACE=1", notify.env(), "WATCHDOG_USEC=1000000"});
    std::vector<int> held;
    for (int p : {port, rtspPort_}) {
        for (int n = 0; n < 2; ++n) held.push_back(Connect(p));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int refused = Connect(rtspPort_);
    EXPECT_TRUE(ClosedByServer(refused)) << "the limit holds for everyone else";
    close(refused);
    const std::vector<double> pings = NotifySocket::Pings(notify.Listen(std::chrono::seconds(4)));
    ASSERT_GE(pings.size(), 2u);
    EXPECT_GT(pings.back(), 3.0) << "pings go on while both ports are full for loopback";
    for (int fd : held) {
        EXPECT_TRUE(OpenNow(fd));
        close(fd);
    }
}

}  // namespace
