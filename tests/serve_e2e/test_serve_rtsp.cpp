// twincam-serve's RTSP end to end, with real players as clients.
#include "serve_support.h"

using namespace serve_test;

namespace {

// H.264 over RTSP, with real players as clients: ffprobe sees it on both
// cameras; two ffmpeg clients over TCP, one over UDP and GStreamer's rtspsrc
// decode frames that carry their camera's stamp in order; one encoder per
// camera runs while they watch and stops after the last; a key frame comes
// every second, so a client that joins sees a picture within one.
TEST_F(Serve, RtspH264ForFfmpegAndGStreamerClients) {
    if (!*TWINCAM_FFMPEG || !*TWINCAM_FFPROBE || !*TWINCAM_GST_LAUNCH) GTEST_SKIP() << "apt-get install ffmpeg gstreamer1.0-tools";
    const int port = Start({});
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(CamerasWith(client, "\"rtsp_url\":\"" + RtspUrl(1) + "\""), 1);
    EXPECT_EQ(CamerasWith(client, "\"h264_running\":true"), 0) << "no encoder before a client";
    for (int camera = 0; camera < 2; ++camera) {
        std::string out;
        EXPECT_EQ(twincam::test::Run({TWINCAM_FFPROBE, "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_name,width,height", "-of", "csv=p=0", RtspUrl(camera)},
                                     dir_ / "probe", &out), 0);
        EXPECT_EQ(out, "h264,640,480\n");
    }

    std::vector<std::pair<pid_t, fs::path>> players;
    for (const char *transport : {"tcp", "tcp", "udp"}) {
        const fs::path d = dir_ / ("ffmpeg-" + std::to_string(players.size()));
        fs::create_directories(d);
        players.emplace_back(twincam::test::Spawn({TWINCAM_FFMPEG, "-v", "error", "-timeout", "10000000", "-rtsp_transport", transport, "-i", RtspUrl(0),
                                                   "-frames:v", "90", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "nv12",
                                                   (d / "out.nv12").string()}, d),
                             d);
    }
    const fs::path gst = dir_ / "gst";
    fs::create_directories(gst);
    players.emplace_back(twincam::test::Spawn({TWINCAM_GST_LAUNCH, "-q", "rtspsrc", "location=" + RtspUrl(1), "protocols=tcp", "!",
                                               "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=NV12",
                                               "!", "identity", "eos-after=60", "!", "filesink", "location=" + (gst / "out.nv12").string()},
                                              gst),
                         gst);
    EXPECT_TRUE(AwaitCameras(client, "\"h264_running\":true", 2)) << "an encoder per camera while watched";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long sent = StatsFigure(client, "rtsp_sent_ms_median");
    EXPECT_TRUE(sent >= 0 && sent < 500) << "from a frame's read to its packets leaving: " << sent << " ms";
    for (const auto &[pid, d] : players) {
        ASSERT_EQ(twincam::test::Wait(pid), 0) << Slurp(d / "stderr");
        const auto stamps = twincam::test::Nv12Stamps(Slurp(d / "out.nv12"), 640, 480);
        EXPECT_GE(stamps.size(), 50u) << d;
        const int camera = d == gst ? 1 : 0;
        for (size_t n = 1; n < stamps.size(); ++n) {
            ASSERT_EQ(stamps[n].first, camera) << d << " frame " << n;
            ASSERT_GT(stamps[n].second, stamps[n - 1].second) << d << " frame " << n;
        }
    }
    EXPECT_TRUE(AwaitCameras(client, "\"h264_running\":false", 2)) << "the encoders stop after the last client";
    EXPECT_EQ(CamerasWith(client, "\"rtsp_clients\":0"), 2);

    std::string frames;
    ASSERT_EQ(twincam::test::Run({TWINCAM_FFPROBE, "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp", "-read_intervals", "%+3", "-show_frames",
                                  "-show_entries", "frame=key_frame", "-of", "csv=p=0", RtspUrl(0)},
                                 dir_ / "probe", &frames), 0);
    std::vector<int> keys;
    std::istringstream lines(frames);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || (line[0] != '0' && line[0] != '1')) continue;  // side data, not a frame
        if (line[0] == '1') keys.push_back(n);
        ++n;
    }
    ASSERT_GE(keys.size(), 2u) << frames;
    for (size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 30) << "a key frame every second at 30 fps";
}

// The sub stream: the camera's shape within --sub-size, at --sub-fps, from
// an encoder of its own that runs alone while only it is watched; its frames
// are the camera's own, every other one read at half the rate.
TEST_F(Serve, RtspSubStreamIsSmallerAndSlowerFromItsOwnEncoder) {
    if (!*TWINCAM_FFMPEG || !*TWINCAM_FFPROBE) GTEST_SKIP() << "apt-get install ffmpeg";
    const int port = Start({});
    httplib::Client client("127.0.0.1", port);
    const std::string sub = RtspUrl(1) + "/sub";
    EXPECT_EQ(CamerasWith(client, "\"rtsp_sub_url\":\"" + sub + "\""), 1);
    std::string out;
    ASSERT_EQ(twincam::test::Run({TWINCAM_FFPROBE, "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp",
                                  "-show_entries", "stream=codec_name,width,height,r_frame_rate", "-of", "csv=p=0", sub},
                                 dir_ / "probe", &out), 0);
    EXPECT_EQ(out, "h264,480,360,15/1\n") << "640x480 within 640x360 keeps its shape";

    // Decoded back to the camera's size, so that its stamp reads as the camera wrote it.
    const fs::path d = dir_ / "sub";
    fs::create_directories(d);
    const pid_t player = twincam::test::Spawn({TWINCAM_FFMPEG, "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp",
                                               "-i", sub, "-frames:v", "30", "-fps_mode", "passthrough", "-vf", "scale=640:480",
                                               "-f", "rawvideo", "-pix_fmt", "nv12", (d / "out.nv12").string()}, d);
    EXPECT_TRUE(AwaitCameras(client, "\"h264_sub_running\":true", 1));
    EXPECT_EQ(CamerasWith(client, "\"h264_running\":true"), 0) << "the main encoder is not started for the sub stream";
    EXPECT_TRUE(AwaitCameras(client, "\"rtsp_sub_clients\":1", 1));
    ASSERT_EQ(twincam::test::Wait(player), 0) << Slurp(d / "stderr");
    const auto stamps = twincam::test::Nv12Stamps(Slurp(d / "out.nv12"), 640, 480);
    ASSERT_GE(stamps.size(), 20u);
    for (size_t n = 1; n < stamps.size(); ++n) {
        ASSERT_EQ(stamps[n].first, 1) << "frame " << n;
        ASSERT_GE(stamps[n].second, stamps[n - 1].second + 2) << "frame " << n;
    }
    EXPECT_TRUE(AwaitCameras(client, "\"h264_sub_running\":false", 2)) << "it stops after its last client";
}

}  // namespace
