// twincam-serve's command line: addresses, sizes, ages and ranges, and the
// usage exit for anything it cannot take.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "figure_table.h"
#include "front_ends.h"
#include "push_options.h"
#include "record_options.h"
#include "reload.h"
#include "rtsp_options.h"
#include "run_control.h"
#include "serve_options.h"
#include "webrtc_options.h"

using namespace twincam::serve;

namespace {

// The exit code (or none) and the options of a command line, every front end's among them.
std::optional<int> Parse(std::vector<std::string> args, Options *opt) {
    if (opt->frontEnds.empty()) opt->frontEnds = FrontEndOptionsList();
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

const RecordOptions &Record(const Options &opt) { return *opt.FrontEnd<RecordOptions>(); }
const RtspOptions &Rtsp(const Options &opt) { return *opt.FrontEnd<RtspOptions>(); }
const WebRtcOptions &WebRtc(const Options &opt) { return *opt.FrontEnd<WebRtcOptions>(); }
const PushOptions &Push(const Options &opt) { return *opt.FrontEnd<PushOptions>(); }

}  // namespace

TEST(ServeOptions, SizesAgesAndAddressesAreReadAsNumbers) {
    Options opt;
    ASSERT_FALSE(Parse({"--record", "/tmp/r", "--record-max-age", "7d", "--record-max-bytes", "1.5G", "--listen",
                        "0.0.0.0:0", "--rtsp", "127.0.0.1:9554", "--webrtc-ports", "40000-40100"},
                       &opt));
    EXPECT_EQ(Record(opt).maxAgeSeconds, 7 * 86400);
    EXPECT_EQ(Record(opt).maxBytes, 1536LL * 1024 * 1024);
    EXPECT_EQ(opt.host, "0.0.0.0");
    EXPECT_EQ(opt.port, 0);
    EXPECT_EQ(Rtsp(opt).port, 9554);
    EXPECT_EQ(WebRtc(opt).minPort, 40000);
    EXPECT_EQ(WebRtc(opt).maxPort, 40100);
    for (const auto &[age, seconds] : {std::pair{"90", 90.0}, {"30s", 30.0}, {"10m", 600.0}, {"1.5h", 5400.0}}) {
        Options o;
        ASSERT_FALSE(Parse({"--record", "/tmp/r", "--record-max-age", age}, &o)) << age;
        EXPECT_EQ(Record(o).maxAgeSeconds, seconds) << age;
    }
    for (const auto &[size, bytes] : {std::pair{"4096", 4096LL}, {"800k", 800LL * 1024}, {"2T", 2LL << 40}}) {
        Options o;
        ASSERT_FALSE(Parse({"--record", "/tmp/r", "--record-max-bytes", size}, &o)) << size;
        EXPECT_EQ(Record(o).maxBytes, bytes) << size;
    }
    // Written back as the log says them.
    EXPECT_EQ(AgeText(7 * 86400), "7d");
    EXPECT_EQ(AgeText(5400), "90m");
    EXPECT_EQ(AgeText(0), "ever");
    EXPECT_EQ(BytesText(1536LL * 1024 * 1024), "1536M");
    EXPECT_EQ(BytesText(4097), "4097");
    // One switch for both sides; every address, and IPv6, as HOST:PORT is written elsewhere.
    Options every;
    ASSERT_FALSE(Parse({"--listen", ":8080"}, &every));
    EXPECT_TRUE(every.host == "::" || every.host == "0.0.0.0") << every.host;
    EXPECT_EQ(Rtsp(every).host, every.host);
    EXPECT_EQ(Rtsp(every).port, 8554);
    Options v6;
    ASSERT_FALSE(Parse({"--listen", "[::1]:0", "--rtsp", "[::1]:9554"}, &v6));
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(Rtsp(v6).host, "::1");
    EXPECT_EQ(Rtsp(v6).port, 9554);
    Options off;
    ASSERT_FALSE(Parse({"--rtsp", "off", "--webrtc", "off"}, &off));
    EXPECT_FALSE(Rtsp(off).on);
    EXPECT_FALSE(WebRtc(off).on);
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
    EXPECT_EQ(Record(opt).maxAgeSeconds, 7200);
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
    EXPECT_FALSE(Reloadable(opt, "--camera"));
    EXPECT_TRUE(Reloadable(opt, "--log-level"));
    EXPECT_TRUE(Reloadable(opt, "--record-max-age"));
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
        opt.frontEnds = FrontEndOptionsList();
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
    ASSERT_EQ(Push(opt).targets.size(), 2u);
    EXPECT_EQ(Push(opt).targets[0].url, "rtmp://central/live/cam1");
    EXPECT_TRUE(Push(opt).targets[1].sub);
    // The service's defaults file, readable by root alone, keeps them out of ps.
    setenv("TWINCAM_PUSH", "rtsp://u:secret@central/a{camera} rtsp://central/b", 1);
    Options env;
    const std::optional<int> exit = Parse({"--camera", "0"}, &env);
    unsetenv("TWINCAM_PUSH");
    ASSERT_FALSE(exit);
    ASSERT_EQ(Push(env).targets.size(), 2u);
    EXPECT_EQ(Push(env).targets[0].masked, "rtsp://u:***@central/a0");
    Options bad;
    EXPECT_EQ(Parse({"--camera", "0", "--push", "1=rtsp://central/x"}, &bad).value_or(-1), twincam::common::kExitUsage);
}

namespace {

// A front end as small as one can be: a greeting at /hello.
struct Hello : FrontEnd {
    explicit Hello(std::string greeting) : greeting(std::move(greeting)) {}
    void Stop() override {}
    const char *name() const override { return "hello"; }
    void AddRoutes(Served &served) override {
        served.routes.push_back({"/hello", [this](const Request &) { return TextReply(200, greeting); }});
    }
    std::string greeting;
};

struct HelloOptions : FrontEndOptions {
    std::string greeting;
    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<HelloOptions>(); }
    void Add(CLI::App &app) override { app.add_option("--hello", greeting, "Greets at /hello"); }
    void AddFigures(FigureTable &table) const override {
        table.Add({"hellos", FigureKind::kCount, "twincam_hellos_total", "counter", "Greetings.", [](Channel &) { return 7.0; }});
    }
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &, std::string *) const override {
        return greeting.empty() ? nullptr : std::make_unique<Hello>(greeting);
    }
};

}  // namespace

// A front end added through the seam alone: its option parses and is in
// --help, its route answers, its figure is in /stats and /metrics.
TEST(ServeFrontEnds, OneAddedThroughTheSeamAloneIsOnTheCommandLineTheRoutesAndTheFigures) {
    Options opt;
    opt.frontEnds = FrontEndOptionsList();
    opt.frontEnds.push_back(std::make_shared<HelloOptions>());
    std::vector<std::string> help = {"twincam-serve", "--help"};
    std::vector<char *> helpArgv = {help[0].data(), help[1].data()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParseOptions(2, helpArgv.data(), &opt).value_or(-1), twincam::common::kExitOk);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("--hello"), std::string::npos);

    ASSERT_FALSE(Parse({"--hello", "hi there", "--listen", "127.0.0.1:0", "--rtsp", "off", "--webrtc", "off", "--onvif",
                        "off", "--camera", "0"},
                       &opt));
    Channels channels{{0}, Channel::Settings{{30, 64, 48}, 80, {"", 30, 64, 48}, {}}};
    Served served{channels, 2};
    ServeFigures(served, nullptr, opt.frontEnds);
    LiveLimits limits(opt.limits);
    EventBus events({0});
    FrontEnds ends;
    std::string error;
    ASSERT_TRUE(ends.Start(opt, channels, events, served, {&limits, nullptr, nullptr}, &error)) << error;
    EXPECT_EQ(Route(served, "GET", "/hello").body, "hi there");
    EXPECT_NE(served.stats().find("\"hellos\":7"), std::string::npos);
    EXPECT_NE(served.metrics().find("twincam_hellos_total{camera=\"0\"} 7\n"), std::string::npos);
    ends.Stop();
}
