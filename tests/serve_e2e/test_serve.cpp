// twincam-serve end to end over HTTP: every endpoint, snapshots and streams
// that carry the cameras' stamps, the client limit, a stalled client, many
// clients coming and going, the default address, the page in a real
// browser; hostile clients, the connection limits, bad input, sign-in and
// metrics; a camera that goes and comes back, or comes late.
#include "serve_support.h"

using namespace serve_test;

namespace {

TEST_F(Serve, EveryEndpointAnswersWithItsType) {
    const int port = Start({});
    httplib::Client client("127.0.0.1", port);
    // Each camera's addresses, as printed at start, are ones that serve it.
    const std::string out = Slurp(dir_ / "stdout");
    static const std::regex snapshot("camera 1: MJPEG http://127\\.0\\.0\\.1:\\d+(/stream/cam1), snapshot "
                                     "http://127\\.0\\.0\\.1:\\d+(/snapshot/cam1\\.jpg), rtsp://127\\.0\\.0\\.1:\\d+/cam1");
    std::smatch printed;
    ASSERT_TRUE(std::regex_search(out, printed, snapshot)) << out;
    EXPECT_EQ(client.Get(printed[2].str())->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(client.Head(printed[1].str())->status, 200);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "no external resources";
    auto stats = client.Get("/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(stats->body.find("\"frames_read\""), std::string::npos) << stats->body;
    for (int id = 0; id < 2; ++id) {
        auto snap = client.Get("/snapshot/" + std::to_string(id) + ".jpg");
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->status, 200);
        EXPECT_EQ(snap->get_header_value("Content-Type"), "image/jpeg");
        int w = 0, h = 0;
        EXPECT_EQ(JpegStamp(snap->body, &w, &h).first, id) << "the camera's own stamp";
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }
    // An id too large for any integer is no camera either, not a server error.
    for (const char *path : {"/snapshot/2.jpg", "/stream/7", "/nothing", "/stats/x", "/stream/99999999999999999999",
                             "/snapshot/99999999999999999999.jpg"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
    }
}

TEST_F(Serve, StreamsSuccessiveJpegsAndOnlyOpenCameras) {
    const int port = Start({"--camera", "1"});
    Stream stream(port, "/stream/1");
    EXPECT_EQ(stream.Status(), 200);
    long long last = -1;
    for (int n = 0; n < 5; ++n) {
        const auto [camera, sequence] = JpegStamp(stream.Part());
        EXPECT_EQ(camera, 1);
        EXPECT_GT(sequence, last) << "part " << n;
        last = sequence;
    }
    EXPECT_EQ(Stream(port, "/stream/0").Status(), 404) << "camera 0 is not open";
    EXPECT_EQ(Stream(port, "/snapshot/0.jpg").Status(), 404);
}

TEST_F(Serve, MoreClientsThanAllowedGet503) {
    const int port = Start({"--max-clients", "2"});
    Stream a(port, "/stream/0"), b(port, "/stream/1");
    ASSERT_EQ(a.Status(), 200);
    ASSERT_EQ(b.Status(), 200);
    EXPECT_EQ(Stream(port, "/stream/0").Status(), 503);
}

// A client that stops reading holds up neither reading nor the others.
TEST_F(Serve, StalledClientDoesNotSlowTheOthers) {
    const int port = Start({});
    Stream stalled(port, "/stream/0", 4096);
    ASSERT_EQ(stalled.Status(), 200);
    Stream reader(port, "/stream/0");
    ASSERT_EQ(reader.Status(), 200);
    reader.Part();
    const Clock::time_point start = Clock::now();
    int parts = 0;
    while (Clock::now() - start < std::chrono::seconds(2)) parts += reader.Part().empty() ? 0 : 1;
    EXPECT_GE(parts, 45) << "about 60 frames in 2 s at 30 fps";
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(StatsFigure(client, "missed"), 0);
}

TEST_F(Serve, ManyClientsComingAndGoingLeaveEverythingFlat) {
    const int port = Start({});
    httplib::Client client("127.0.0.1", port);
    {
        Stream warm(port, "/stream/0");
        warm.Part();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads = StatsFigure(client, "threads"), rss = StatsFigure(client, "rss_kib");
    // In batches within the client limit: a stream is counted until the
    // server's next write finds its client gone.
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 10; ++i) {
            Stream s(port, i % 2 == 0 ? "/stream/0" : "/stream/1");
            ASSERT_FALSE(s.Part().empty()) << "client " << batch * 10 + i;
        }
        for (int wait = 0; wait < 100 && StatsFigure(client, "streams") > 6; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(StatsFigure(client, "streams"), 0);
    EXPECT_LE(StatsFigure(client, "threads"), threads);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's quarantine holds freed memory back: no gate there.
    EXPECT_LT(StatsFigure(client, "rss_kib"), rss + 4096);
#else
    (void)rss;
#endif
    EXPECT_LE(StatsFigure(client, "live_buffers"), 5) << "per camera a frame waiting and one encoding, and one being read";
}

// A camera given twice, or more than two, or a recording limit that is no
// age or size, is refused before anything opens.
TEST_F(Serve, RepeatedCameraIsRefused) {
    for (const char *third : {"0", "1"}) {
        const pid_t pid = twincam::test::Spawn({TWINCAM_SERVE_TOOL, "--camera", "0", "--camera", "1", "--camera", third}, dir_);
        EXPECT_EQ(twincam::test::Wait(pid), 2);
        EXPECT_NE(Slurp(dir_ / "stderr").find("--camera"), std::string::npos);
    }
    const pid_t pid = twincam::test::Spawn({TWINCAM_SERVE_TOOL, "--camera", "1", "--camera", "1"}, dir_);
    EXPECT_EQ(twincam::test::Wait(pid), 2);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--record", "r", "--record-max-age", "5x"},
                                                 std::vector<std::string>{"--record", "r", "--record-max-bytes", "lots"},
                                                 std::vector<std::string>{"--record-max-bytes", "10M"}}) {
        std::vector<std::string> argv{TWINCAM_SERVE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(twincam::test::Wait(twincam::test::Spawn(argv, dir_)), 2) << args[args.size() - 2];
        EXPECT_NE(Slurp(dir_ / "stderr").find("--record-max"), std::string::npos);
    }
}

TEST_F(Serve, ListensOnLoopbackByDefault) {
    const int port = Start({}, false);
    EXPECT_EQ(host_, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    EXPECT_NE(Slurp(dir_ / "stdout").find("twincam-serve: rtsp://127.0.0.1:8554/\n"), std::string::npos);
}

// The page in headless Chromium, falling back to MJPEG without WebRTC: both
// cameras' colour bars are on the screenshot, and the figures have been
// filled in by the page's script.
TEST_F(Serve, PageShowsBothCamerasInABrowser) {
    const char *chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed (apt-get install chromium)";
    const int port = Start({"--webrtc", "off"}, true, "640x360");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string common = std::string(chromium) +
                               " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                               " --disable-background-networking --disable-component-update --disable-sync"
                               " --virtual-time-budget=3000 --window-size=1400,700 --user-data-dir=" +
                               (dir_ / "profile").string();
    const fs::path shot = dir_ / "page.png";
    ASSERT_EQ(std::system((common + " --screenshot=" + shot.string() + " " + url + " >/dev/null 2>&1").c_str()), 0);
    const std::string dom = dir_ / "dom.html";
    ASSERT_EQ(std::system((common + " --dump-dom " + url + " >" + dom + " 2>/dev/null").c_str()), 0);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, shot.c_str()), 0);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0);
    // Along a row through the middle of the pictures, each half of the page
    // shows the six saturated bars.
    const int y = 300, w = static_cast<int>(image.width);
    for (int half = 0; half < 2; ++half) {
        std::set<std::string> colours;
        for (int x = half * w / 2; x < (half + 1) * w / 2; ++x) {
            const uint8_t *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            const bool r = p[0] > 140, g = p[1] > 140, b = p[2] > 140;
            const bool rl = p[0] < 80, gl = p[1] < 80, bl = p[2] < 80;
            if (r && g && bl) colours.insert("yellow");
            if (rl && g && b) colours.insert("cyan");
            if (rl && g && bl) colours.insert("green");
            if (r && gl && b) colours.insert("magenta");
            if (r && gl && bl) colours.insert("red");
            if (rl && gl && b) colours.insert("blue");
        }
        EXPECT_EQ(colours.size(), 6u) << "camera " << half;
    }
    const std::string text = Slurp(dom);
    std::smatch m;
    for (int id = 0; id < 2; ++id) {
        const std::regex frames("id=\"c" + std::to_string(id) + "-frames_read\">(\\d+)<");
        ASSERT_TRUE(std::regex_search(text, m, frames)) << "figures filled in by the script";
        EXPECT_GT(std::stol(m[1].str()), 0);
    }
}

// Both attacks at once, from several addresses: connections that send
// nothing, and connections that trickle a header line a second. A stream
// and a fresh client go on; all of them are closed at the head deadline.
TEST_F(Serve, HoldsAgainstSlowHeadersAndIdleConnections) {
    const int port = Start({"--head-timeout", "3", "--idle-timeout", "30", "--max-per-address", "50"});
    Stream stream(port, "/stream/0");
    ASSERT_EQ(stream.Status(), 200);
    std::vector<int> attackers;
    for (int i = 0; i < 300; ++i) {
        const int fd = Connect(port, ("127.0.1." + std::to_string(2 + i / 50)).c_str());
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) (void)!write(fd, "GET /stats HTTP/1.1\r\n", 21);
        attackers.push_back(fd);
    }
    httplib::Client fresh("127.0.0.1", port);
    fresh.set_read_timeout(1, 0);
    for (int second = 0; second < 5; ++second) {
        const Clock::time_point asked = Clock::now();
        EXPECT_GE(StatsFigure(fresh, "frames_read"), 0) << "second " << second;
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
        EXPECT_FALSE(stream.Part().empty());
        for (size_t i = 0; i < attackers.size(); i += 2) (void)!send(attackers[i], "X-A: b\r\n", 8, MSG_NOSIGNAL);
        if (second == 1) {
            EXPECT_TRUE(OpenNow(attackers[0]) && OpenNow(attackers[1])) << "not before the deadline";
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int closed = 0;
    for (int fd : attackers) closed += ClosedByServer(fd) ? 1 : 0, close(fd);
    EXPECT_EQ(closed, 300);
    EXPECT_EQ(StatsFigure(fresh, "missed"), 0);
}

// Past a limit a connection is closed at once; the idle are closed in time.
TEST_F(Serve, ConnectionLimitsCloseTheExtraOnes) {
    const int port = Start({"--max-per-address", "3", "--max-connections", "6", "--idle-timeout", "2"});
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(Connect(port, "127.0.2.1"));
    const auto closedAtOnce = [](int fd) {
        const Clock::time_point start = Clock::now();
        return ClosedByServer(fd) && Clock::now() - start < std::chrono::milliseconds(500);
    };
    const int fourth = Connect(port, "127.0.2.1");
    EXPECT_TRUE(closedAtOnce(fourth)) << "per address";
    for (int i = 0; i < 3; ++i) held.push_back(Connect(port, "127.0.2.2"));
    const int seventh = Connect(port, "127.0.2.3");
    EXPECT_TRUE(closedAtOnce(seventh)) << "in all";
    for (int fd : {fourth, seventh}) close(fd);
    for (int fd : held) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int kept = Connect(port);
    (void)!write(kept, "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n", 32);
    char reply[4096];
    ASSERT_GT(read(kept, reply, sizeof reply), 12);
    EXPECT_EQ(std::atoi(reply + 9), 200);
    const Clock::time_point answered = Clock::now();
    while (!ClosedByServer(kept)) {}
    EXPECT_LT(Clock::now() - answered, std::chrono::seconds(3)) << "the idle keep-alive timeout";
    close(kept);
}

// Each kind of bad request gets its status; ten thousand malformed ones
// leave the server answering, with memory and buffers flat.
TEST_F(Serve, BadRequestsGetTheirStatusAndLeaveTheServerFlat) {
    const int port = Start({});
    EXPECT_EQ(RawStatus(port, "POST /stats HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"), 405);
    EXPECT_EQ(RawStatus(port, "DELETE /stream/0 HTTP/1.1\r\nHost: x\r\n\r\n"), 405);
    EXPECT_EQ(RawStatus(port, "GET /stats HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n"), 431);
    for (const char *path : {"/%zz", "/stream/%", "/stream/0x1", "/stream/+1", "/snapshot/.jpg", "/metrics/"}) {
        EXPECT_EQ(RawStatus(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"), 404) << path;
    }
    httplib::Client client("127.0.0.1", port);
    const std::vector<std::string> shapes = {
        "GET / HTTP/1.1\r\nHost: x\r\n", "GET /st%0", "\r\n\r\n\r\n", "GET /stats HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE\r\n\r\n",
        "GET /stats HTTP/9.9\r\n\r\n", "GET /stats HTTP/1.1\r\nX: " + std::string(40000, 'h') + "\r\n\r\n"};
    std::mt19937 random(7);
    // Two rounds: the first sets the peak the allocator keeps, the second must not add to it.
    long rss = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5000; ++i) {
            std::string request = shapes[i % shapes.size()];
            for (int n = 0; i % 3 == 0 && n < 64; ++n) request += static_cast<char>(random());
            // From many addresses: what lingers until its deadline must not hit the per-address cap.
            const int fd = Connect(port, ("127.0.3." + std::to_string(1 + i % 200)).c_str());
            (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            close(fd);
        }
        // What lingers is closed by the idle timeout; meanwhile the cap may refuse us.
        for (int wait = 0; wait < 150; ++wait) {
            if (const long open = StatsFigure(client, "connections"); open >= 0 && open <= 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(RawStatus(port, "GET /stats HTTP/1.0\r\n\r\n"), 200) << "round " << round;
        if (round == 0) rss = StatsFigure(client, "rss_kib");
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(StatsFigure(client, "rss_kib"), rss + 4096);
#else
    (void)rss;
#endif
    EXPECT_LE(StatsFigure(client, "live_buffers"), 5);
}

// Sign-in with a file made by Apache's htpasswd; a bad file stops the
// server naming its line; no sign-in beyond loopback is warned of.
TEST_F(Serve, SignInWithAnHtpasswdFile) {
    if (access("/usr/bin/htpasswd", X_OK) != 0) GTEST_SKIP() << "htpasswd is not installed (apt-get install apache2-utils)";
    const fs::path users = dir_ / "users";
    ASSERT_EQ(std::system(("htpasswd -B -b -c " + users.string() + " alice 'open sesame' 2>/dev/null").c_str()), 0);
    const int port = Start({"--auth-file", users.string()});
    httplib::Client client("127.0.0.1", port);
    auto refused = client.Get("/stats");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate").rfind("Basic", 0), 0u);
    client.set_basic_auth("alice", "open sesamE");
    EXPECT_EQ(client.Get("/stats")->status, 401);
    client.set_basic_auth("alice", "open sesame");
    for (const char *path : {"/", "/stats", "/metrics", "/snapshot/0.jpg"}) EXPECT_EQ(client.Get(path)->status, 200) << path;
    if (*TWINCAM_FFPROBE) {
        std::string out;
        const std::vector<std::string> probe = {TWINCAM_FFPROBE, "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp", "-show_entries",
                                                "stream=codec_name", "-of", "csv=p=0"};
        std::vector<std::string> anonymous = probe, signedIn = probe;
        anonymous.push_back(RtspUrl(0));
        signedIn.push_back("rtsp://alice:open%20sesame@" + RtspUrl(0).substr(7));
        EXPECT_NE(twincam::test::Run(anonymous, dir_ / "probe", &out), 0);
        EXPECT_NE(out.find("401"), std::string::npos) << out;
        EXPECT_EQ(twincam::test::Run(signedIn, dir_ / "probe", &out), 0) << out;
        EXPECT_EQ(out, "h264\n");
    }
    Stop();

    std::ofstream(users, std::ios::app) << "bob:secret\n";
    const pid_t bad = twincam::test::Spawn({TWINCAM_SERVE_TOOL, "--auth-file", users.string()}, dir_);
    EXPECT_EQ(twincam::test::Wait(bad), 2) << "a users file it cannot take is a bad start, as a bad option";
    EXPECT_NE(Slurp(dir_ / "stderr").find("line 2: the password of 'bob' is not a bcrypt hash"), std::string::npos);

    // One switch opens both sides: RTSP takes --listen's every address, and
    // what is printed is an address another machine can use.
    // No discovery: its Hello would go out on this machine's network.
    Start({"--listen", "0.0.0.0:0", "--discovery", "off"}, false);
    EXPECT_NE(Slurp(dir_ / "stderr").find("without --auth-file: anyone who can reach"), std::string::npos);
    const std::string out = Slurp(dir_ / "stdout");
    EXPECT_EQ(out.find("0.0.0.0"), std::string::npos) << out;
    std::smatch rtsp;
    ASSERT_TRUE(std::regex_search(out, rtsp, std::regex("rtsp://([0-9.]+):8554/"))) << out;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8554);
    inet_pton(AF_INET, rtsp[1].str().c_str(), &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << "RTSP on " << rtsp[1];
    close(fd);
}

// promtool accepts /metrics, and a real Prometheus, scraping every second,
// sees the frames read rise.
TEST_F(Serve, MetricsPassPromtoolAndPrometheusScrapesThem) {
    if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "Prometheus is not installed (apt-get install prometheus)";
    const int port = Start({});
    httplib::Client client("127.0.0.1", port);
    std::ofstream(dir_ / "metrics") << client.Get("/metrics")->body;
    EXPECT_EQ(std::system(("promtool check metrics <" + (dir_ / "metrics").string()).c_str()), 0);
    const std::string metrics = Slurp(dir_ / "metrics");
    for (const char *sample : {"\ntwincam_jpeg_encode_seconds_count{camera=\"0\"} ", "\ntwincam_build_info{version=\"",
                               "\nprocess_cpu_seconds_total ", "\nprocess_start_time_seconds 1",
                               "\ntwincam_recordings_bytes{camera=\"1\"} 0\n"}) {
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample;
    }

    const int promPort = twincam::test::FreePort();
    std::ofstream(dir_ / "prometheus.yml") << "global: {scrape_interval: 1s}\nscrape_configs:\n"
                                           << "  - {job_name: twincam, static_configs: [{targets: ['127.0.0.1:"
                                           << port << "']}]}\n";
    const fs::path promDir = dir_ / "prometheus";
    fs::create_directories(promDir);
    const pid_t prometheus = twincam::test::Spawn(
        {"/usr/bin/prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(), "--storage.tsdb.path=" + (promDir / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort)}, promDir);
    httplib::Client api("127.0.0.1", promPort);
    std::vector<long> seen;
    static const std::regex value(R"re("value":\[[0-9.]+,"(\d+)"\])re");
    for (int i = 0; i < 60 && seen.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto res = api.Get("/api/v1/query", httplib::Params{{"query", "twincam_frames_read_total{camera=\"0\"}"}},
                          httplib::Headers{});
        std::smatch m;
        if (res && std::regex_search(res->body, m, value) && (seen.empty() || std::stol(m[1].str()) != seen.back())) {
            seen.push_back(std::stol(m[1].str()));
        }
    }
    kill(prometheus, SIGTERM);
    twincam::test::Wait(prometheus);
    ASSERT_EQ(seen.size(), 2u) << Slurp(promDir / "stderr");
    EXPECT_GT(seen[1], seen[0]);
}

// A camera unplugged for 3 s: its MJPEG and RTSP clients stay connected,
// get "no signal" at least once a second meanwhile and the camera's frames
// again after; the metrics and the log tell of one failure and one return.
TEST_F(Serve, UnpluggedCameraComesBackToTheClientsThatStayed) {
    const int port = Start({"--camera", "0", "--reopen-max", "1"}, true, "640x480", {"TWINCAM_SIM_PACE=1", "TWINCAM_SIM_UNPLUG_0=2+3"});
    httplib::Client client("127.0.0.1", port);
    const fs::path d = dir_ / "ffmpeg";
    fs::create_directories(d);
    const pid_t player = *TWINCAM_FFMPEG ? twincam::test::Spawn({TWINCAM_FFMPEG, "-v", "error", "-timeout", "10000000",
                                                                  "-rtsp_transport", "tcp", "-i", RtspUrl(0), "-frames:v", "150",
                                                                  "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                                                                  "nv12", (d / "out.nv12").string()}, d)
                                           : -1;
    Stream stream(port, "/stream/0");
    ASSERT_EQ(stream.Status(), 200);
    // Each part's camera by its stamp (-1: "no signal") and when it came.
    std::vector<std::pair<int, double>> parts;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(8)) {
        const std::string part = stream.Part();
        ASSERT_FALSE(part.empty()) << "the stream stays open through the outage";
        parts.emplace_back(JpegStamp(part).first, std::chrono::duration<double>(Clock::now() - start).count());
        if (parts.back().first == -1 && (parts.size() < 2 || parts[parts.size() - 2].first == 0)) {
            EXPECT_EQ(Metric(client, "twincam_camera_up{camera=\"0\"}"), 0);
            EXPECT_EQ(CamerasWith(client, "\"state\":\"reconnecting\""), 1);
        }
    }
    const auto down = std::find_if(parts.begin(), parts.end(), [](auto &p) { return p.first == -1; });
    const auto back = std::find_if(down, parts.end(), [](auto &p) { return p.first == 0; });
    ASSERT_NE(down, parts.begin()) << "frames before the outage";
    ASSERT_NE(back, parts.end()) << "frames after it";
    for (auto p = down; p != back; ++p) EXPECT_LT(p[1].second - p[0].second, 1.0) << "no signal at least once a second";
    EXPECT_GT(back->second - down->second, 2.5);
    EXPECT_EQ(Metric(client, "twincam_camera_up{camera=\"0\"}"), 1);
    EXPECT_EQ(Metric(client, "twincam_camera_failures_total{camera=\"0\"}"), 1);
    EXPECT_EQ(Metric(client, "twincam_camera_reopens_total{camera=\"0\"}"), 1);
    if (player > 0) {
        ASSERT_EQ(twincam::test::Wait(player), 0) << Slurp(d / "stderr");
        const auto stamps = twincam::test::Nv12Stamps(Slurp(d / "out.nv12"), 640, 480);
        const auto gap = std::find_if(stamps.begin(), stamps.end(), [](auto &s) { return s.first == -1; });
        ASSERT_NE(gap, stamps.end()) << "the player saw no signal";
        EXPECT_NE(std::find_if(gap, stamps.end(), [](auto &s) { return s.first == 0; }), stamps.end())
            << "and camera 0 again after it, without reconnecting";
    }
    Stop();
    const std::string log = Slurp(dir_ / "stderr");
    EXPECT_EQ(Count(log, "twincam-serve: warning: camera 0 is down"), 1u) << log;
    EXPECT_EQ(Count(log, "twincam-serve: camera 0 is back"), 1u) << log;
}

// A camera that is not there at start is served all the same: "no signal"
// (not 404) until it appears, then its frames.
TEST_F(Serve, CameraMissingAtStartIsServedOnceItAppears) {
    const int port = Start({"--camera", "1"}, true, "640x480", {"TWINCAM_SIM_PACE=1", "TWINCAM_SIM_UNPLUG_1=0+2"});
    httplib::Client client("127.0.0.1", port);
    auto first = client.Get("/snapshot/1.jpg");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(JpegStamp(first->body).first, -1) << "no signal";
    EXPECT_EQ(CamerasWith(client, "\"state\":\"reconnecting\""), 1);
    int camera = -1;
    for (int i = 0; i < 100 && camera != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto snap = client.Get("/snapshot/1.jpg");
        camera = snap ? JpegStamp(snap->body).first : -1;
    }
    EXPECT_EQ(camera, 1);
    EXPECT_EQ(Metric(client, "twincam_camera_up{camera=\"1\"}"), 1);
}

}  // namespace
