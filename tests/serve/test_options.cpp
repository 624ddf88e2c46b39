// twincam-serve's command line: addresses, sizes, ages and ranges, and the
// usage exit for anything it cannot take.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "run_control.h"
#include "reload.h"
#include "serve_options.h"

using namespace twincam::serve;

namespace {

// The exit code (or none) and the options of a command line.
std::optional<int> Parse(std::vector<std::string> args, Options *opt) {
    args.insert(args.begin(), "twincam-serve");
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const std::optional<int> exit = ParseOptions(static_cast<int>(argv.size()), argv.data(), opt);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return exit;
}

}  // namespace

TEST(ServeOptions, SizesAgesAndAddressesAreReadAsNumbers) {
    Options opt;
    ASSERT_FALSE(Parse({"--record", "/tmp/r", "--record-max-age", "7d", "--record-max-bytes", "1.5G", "--listen",
                        "0.0.0.0:0", "--rtsp", "127.0.0.1:9554", "--webrtc-ports", "40000-40100"},
                       &opt));
    EXPECT_EQ(opt.recordMaxAgeSeconds, 7 * 86400);
    EXPECT_EQ(opt.recordMaxBytesValue, 1536LL * 1024 * 1024);
    EXPECT_EQ(opt.host, "0.0.0.0");
    EXPECT_EQ(opt.port, 0);
    EXPECT_EQ(opt.rtspPort, 9554);
    EXPECT_EQ(opt.webrtcMinPort, 40000);
    EXPECT_EQ(opt.webrtcMaxPort, 40100);
    for (const auto &[age, seconds] : {std::pair{"90", 90.0}, {"30s", 30.0}, {"10m", 600.0}, {"1.5h", 5400.0}}) {
        Options o;
        ASSERT_FALSE(Parse({"--record", "/tmp/r", "--record-max-age", age}, &o)) << age;
        EXPECT_EQ(o.recordMaxAgeSeconds, seconds) << age;
    }
    for (const auto &[size, bytes] : {std::pair{"4096", 4096LL}, {"800k", 800LL * 1024}, {"2T", 2LL << 40}}) {
        Options o;
        ASSERT_FALSE(Parse({"--record", "/tmp/r", "--record-max-bytes", size}, &o)) << size;
        EXPECT_EQ(o.recordMaxBytesValue, bytes) << size;
    }
    // One switch for both sides; every address, and IPv6, as HOST:PORT is written elsewhere.
    Options every;
    ASSERT_FALSE(Parse({"--listen", ":8080"}, &every));
    EXPECT_TRUE(every.host == "::" || every.host == "0.0.0.0") << every.host;
    EXPECT_EQ(every.rtspHost, every.host);
    EXPECT_EQ(every.rtspPort, 8554);
    Options v6;
    ASSERT_FALSE(Parse({"--listen", "[::1]:0", "--rtsp", "[::1]:9554"}, &v6));
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.rtspHost, "::1");
    EXPECT_EQ(v6.rtspPort, 9554);
    Options off;
    ASSERT_FALSE(Parse({"--rtsp", "off", "--webrtc", "off"}, &off));
    EXPECT_FALSE(off.rtspOn);
    EXPECT_FALSE(off.webrtcOn);
}

TEST(ServeOptions, WhatCannotBeTakenIsAUsageError) {
    const std::vector<std::vector<std::string>> wrong = {
        {"--record", "/tmp/r", "--record-max-age", "7y"},
        {"--record", "/tmp/r", "--record-max-age", "-1d"},
        {"--record", "/tmp/r", "--record-max-bytes", "2P"},
        {"--record", "/tmp/r", "--record-max-bytes", "0"},
        {"--record", "/tmp/r", "--record-max-bytes", "1e30"},
        {"--record-max-age", "1d"},  // without --record
        {"--listen", "8080"},
        {"--listen", "::1:8080"},
        {"--listen", "[::1]"},
        {"--listen", "127.0.0.1:65536"},
        {"--rtsp", "127.0.0.1:x"},
        {"--webrtc-ports", "40000-40000"},
        {"--webrtc-ports", "80-90"},
        {"--stun", "stun.example:0"},
        {"--tls-cert", "/tmp/cert.pem"},
        {"--max-clients", "0"},
        {"--camera", "2"},
    };
    for (const auto &args : wrong) {
        Options opt;
        EXPECT_EQ(Parse(args, &opt).value_or(-1), twincam::common::kExitUsage) << args[0] << " " << args.back();
    }
}

TEST(ServeOptions, AnOptionsFileGivesOptionsByTheirLongNamesAndTheCommandLineWins) {
    const std::string path = testing::TempDir() + "/serve-" + std::to_string(getpid()) + ".conf";
    std::ofstream(path) << "# a comment\nlisten = \":8080\"\ncamera = [1]\nmax-clients = 4\nrecord = \"/tmp/r\"\n"
                           "record-max-age = \"2h\"\nlog-level = \"warning\"\n";
    Options opt;
    ASSERT_FALSE(Parse({"--config", path, "--max-clients", "5"}, &opt));
    EXPECT_EQ(opt.cameras, std::vector<int>{1});
    EXPECT_EQ(opt.port, 8080);
    EXPECT_EQ(opt.limits.maxClients, 5);
    EXPECT_EQ(opt.recordMaxAgeSeconds, 7200);
    EXPECT_EQ(opt.logLevel, "warning");
    EXPECT_EQ(opt.config, path);
    EXPECT_EQ(opt.given.at("--max-clients"), std::vector<std::string>{"5"});
    EXPECT_EQ(opt.given.count("--config"), 0u);
    EXPECT_EQ(opt.given.count("--fps"), 0u) << "a default is not given";

    // What a reload sees changed, and which of that it applies.
    std::ofstream(path) << "listen = \":8080\"\ncamera = [0, 1]\nmax-clients = 4\nrecord = \"/tmp/r\"\n";
    Options next;
    ASSERT_FALSE(Parse({"--config", path, "--max-clients", "5"}, &next));
    EXPECT_EQ(ChangedOptions(opt, next), (std::vector<std::string>{"--camera", "--log-level", "--record-max-age"}));
    EXPECT_FALSE(Reloadable("--camera"));
    EXPECT_TRUE(Reloadable("--log-level"));
    EXPECT_TRUE(Reloadable("--record-max-age"));
    for (const char *line : {"bogus = 1\n", "fps = 0\n", "listen = 8080\n"}) {
        std::ofstream(path) << line;
        Options bad;
        EXPECT_EQ(Parse({"--config", path}, &bad).value_or(-1), twincam::common::kExitUsage) << line;
        // A reload says what is wrong, and exits nothing.
        std::vector<std::string> args = {"twincam-serve", "--config", path};
        std::vector<char *> argv = {args[0].data(), args[1].data(), args[2].data()};
        std::string error;
        EXPECT_FALSE(ReadOptionsAgain(3, argv.data(), &bad, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
    Options missing;
    EXPECT_EQ(Parse({"--config", path + ".none"}, &missing).value_or(-1), twincam::common::kExitUsage);
    std::remove(path.c_str());
}

// Whatever is wrong in the options file says where: the file, the line and
// the option, and a misspelt name the one most likely meant.
TEST(ServeOptions, EveryErrorOfTheOptionsFileNamesItsLineAndTheOption) {
    const std::string path = testing::TempDir() + "/serve-lines-" + std::to_string(getpid()) + ".conf";
    const auto error = [&path](const std::string &text, std::vector<std::string> args = {}) {
        std::ofstream(path) << text;
        args.insert(args.begin(), {"twincam-serve", "--config", path});
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        Options opt;
        std::string why;
        EXPECT_FALSE(ReadOptionsAgain(static_cast<int>(argv.size()), argv.data(), &opt, &why)) << text;
        return why;
    };
    const std::string at = "--config " + path + ", line ";
    EXPECT_EQ(error("# listen\n\nmax-clinets = 4\n"), at + "3: unknown option max-clinets (did you mean max-clients?)");
    EXPECT_EQ(error("[serve]\nlissten = \":80\"\n"), at + "2: unknown option lissten (did you mean listen?)");
    EXPECT_EQ(error("xyzzy = 1\n").rfind(at + "1: unknown option xyzzy (each line", 0), 0u);
    for (const auto &[text, option] : {std::pair{"listen = \":8080\"\nfps = \"fast\"\n", "--fps"},
                                       {"record = \"/tmp/r\"\nrecord-max-age = \"soon\"\n", "--record-max-age"},
                                       {"listen = \":8080\"\nquality = 0\n", "--quality"}}) {
        const std::string why = error(text);
        EXPECT_EQ(why.rfind(at + "2: ", 0), 0u) << why;
        EXPECT_NE(why.find(option), std::string::npos) << why;
    }
    // A bad value on the command line is the command line's, whatever the file says.
    EXPECT_EQ(error("fps = 30\n", {"--fps", "fast"}).find("--config"), std::string::npos);
    std::remove(path.c_str());
}

TEST(ServeOptions, TheSubStreamKeepsTheCamerasShapeWithinItsBoxAndIsNeverLargerOrFaster) {
    const auto fit = [](int w, int h, int bw, int bh) {
        int sw = 0, sh = 0;
        FitSubSize(w, h, bw, bh, &sw, &sh);
        return std::to_string(sw) + "x" + std::to_string(sh);
    };
    EXPECT_EQ(fit(1280, 720, 640, 360), "640x360");
    EXPECT_EQ(fit(640, 480, 640, 360), "480x360");    // 4:3 within 16:9
    EXPECT_EQ(fit(1920, 1080, 640, 480), "640x360");  // 16:9 within 4:3
    EXPECT_EQ(fit(320, 240, 640, 360), "320x240");    // never larger
    EXPECT_EQ(fit(1280, 720, 250, 250), "250x140");   // even sides, rounded down
    EXPECT_EQ(fit(8192, 2, 640, 360), "640x2");
    Options opt;
    ASSERT_FALSE(Parse({"--fps", "10", "--size", "640x480"}, &opt));
    EXPECT_EQ(opt.subFps, 10) << "at most the camera's rate";
    EXPECT_EQ(opt.subWidth, 480);
    for (const char *size : {"641x360", "0x0", "640", "640x360x"}) {
        Options bad;
        EXPECT_EQ(Parse({"--sub-size", size}, &bad).value_or(-1), twincam::common::kExitUsage) << size;
    }
}

TEST(ServeOptions, StereoTakesBothCamerasAndItsStreamsAreTheComposedShape) {
    Options beside, above;
    ASSERT_FALSE(Parse({"--size", "640x480", "--stereo", "side-by-side"}, &beside));
    EXPECT_EQ(std::make_pair(beside.stereoWidth, beside.stereoHeight), std::make_pair(1280, 480));
    EXPECT_EQ(std::make_pair(beside.stereoSubWidth, beside.stereoSubHeight), std::make_pair(640, 240));
    ASSERT_FALSE(Parse({"--size", "640x480", "--stereo", "top-bottom", "--camera", "1", "--camera", "0"}, &above));
    EXPECT_EQ(std::make_pair(above.stereoWidth, above.stereoHeight), std::make_pair(640, 960));
    EXPECT_EQ(std::make_pair(above.stereoSubWidth, above.stereoSubHeight), std::make_pair(240, 360));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--stereo", "side-by-side", "--camera", "1"}, {"--stereo", "beside"}}) {
        Options bad;
        EXPECT_EQ(Parse(args, &bad).value_or(-1), twincam::common::kExitUsage) << args[1];
    }
}

TEST(ServeOptions, PushesComeFromTheCommandLineOrTheEnvironmentAndKeepTheirSecrets) {
    Options opt;
    ASSERT_FALSE(Parse({"--camera", "1", "--push", "rtmp://central/live/cam{camera}", "--push",
                        "1/sub=srt://central:9000?passphrase=0123456789"}, &opt));
    ASSERT_EQ(opt.pushTargets.size(), 2u);
    EXPECT_EQ(opt.pushTargets[0].url, "rtmp://central/live/cam1");
    EXPECT_TRUE(opt.pushTargets[1].sub);
    // The service's defaults file, readable by root alone, keeps them out of ps.
    setenv("TWINCAM_PUSH", "rtsp://u:secret@central/a{camera} rtsp://central/b", 1);
    Options env;
    const std::optional<int> exit = Parse({"--camera", "0"}, &env);
    unsetenv("TWINCAM_PUSH");
    ASSERT_FALSE(exit);
    ASSERT_EQ(env.pushTargets.size(), 2u);
    EXPECT_EQ(env.pushTargets[0].masked, "rtsp://u:***@central/a0");
    Options bad;
    EXPECT_EQ(Parse({"--camera", "0", "--push", "1=rtsp://central/x"}, &bad).value_or(-1), twincam::common::kExitUsage);
}
