// A server built without RTSP, WebRTC, recording and H.264 (the options and
// the stand-ins of those parts, nothing else): the options that need them
// are refused with the usage exit, naming what to install; without them it
// starts as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onvif_options.h"
#include "push_options.h"
#include "record_options.h"
#include "rtsp_options.h"
#include "run_control.h"
#include "serve_options.h"
#include "webrtc_options.h"

using namespace twincam::serve;

namespace {

struct Parsed {
    std::optional<int> exit;
    std::string said;
};

Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "twincam-serve");
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    Options opt;
    opt.frontEnds = {std::make_shared<RtspOptions>(), std::make_shared<WebRtcOptions>(),
                     std::make_shared<RecordOptions>(), std::make_shared<PushOptions>(),
                     std::make_shared<OnvifOptions>()};
    testing::internal::CaptureStderr();
    const std::optional<int> exit = ParseOptions(static_cast<int>(argv.size()), argv.data(), &opt);
    return {exit, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ServeUnbuilt, OptionsNeedingWhatTheBuildLacksExitWithUsageNamingIt) {
    const struct {
        std::vector<std::string> args;
        const char *named;
    } refused[] = {
        {{"--record", "/tmp/r"}, "libgstreamer-plugins-base1.0-dev"},
        {{"--rtsp", "127.0.0.1:8554"}, "libgstrtspserver-1.0-dev"},
        {{"--webrtc", "on"}, "libnice-dev"},
        {{"--stun", "stun.example:3478"}, "libnice-dev"},
        {{"--encoder", "x264enc"}, "libgstreamer-plugins-base1.0-dev"},
    };
    for (const auto &r : refused) {
        const Parsed parsed = Parse(r.args);
        EXPECT_EQ(parsed.exit.value_or(-1), twincam::common::kExitUsage) << r.args[0];
        EXPECT_NE(parsed.said.find(r.args[0]), std::string::npos) << parsed.said;
        EXPECT_NE(parsed.said.find(r.named), std::string::npos) << parsed.said;
    }
    for (const std::vector<std::string> &fine : std::vector<std::vector<std::string>>{
             {}, {"--rtsp", "off"}, {"--webrtc", "off"}, {"--listen", "127.0.0.1:0"}}) {
        EXPECT_FALSE(Parse(fine).exit) << (fine.empty() ? "no option" : fine[0]);
    }
}
