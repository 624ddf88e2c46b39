// twincam-serve's recorder end to end: segments that play, a full disk,
// retention by age and size.
#include "serve_support.h"

using namespace serve_test;

namespace {

// The recorded segments of a camera, oldest first (their names sort in
// time); not those still hidden, before their first fragment is whole.
std::vector<fs::path> Segments(const fs::path &folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        if (e.path().filename().string()[0] != '.') files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Recording beside an RTSP client: one encoder for both; 3 s segments that
// each play and follow one another frame by frame; a SIGKILL leaves every
// one playable; the list, byte ranges, and no way out of the folder.
TEST_F(Serve, RecordsSegmentsThatPlayInOrderFromTheOneEncoder) {
    if (!*TWINCAM_FFMPEG || !*TWINCAM_FFPROBE) GTEST_SKIP() << "apt-get install ffmpeg";
    const fs::path rec = dir_ / "rec";
    const int port = Start({"--camera", "0", "--record", rec.string(), "--record-segment", "3"}, true, "320x240",
                           {"TWINCAM_SIM_PACE=1"});
    httplib::Client client("127.0.0.1", port);
    std::string out;
    EXPECT_EQ(twincam::test::Run({TWINCAM_FFMPEG, "-v", "error", "-timeout", "10000000", "-rtsp_transport", "tcp", "-i",
                                  RtspUrl(0), "-frames:v", "60", "-f", "null", "-"}, dir_ / "player", &out), 0) << out;
    const long read = StatsFigure(client, "frames_read"), encoded = StatsFigure(client, "h264_frames_encoded");
    EXPECT_GT(encoded, 60);
    EXPECT_LE(encoded, read + 2) << "one encoder for RTSP and the recorder, not one each";
    std::this_thread::sleep_for(std::chrono::seconds(9));
    auto list = client.Get("/recordings");
    ASSERT_TRUE(list);
    const std::vector<fs::path> files = Segments(rec / "cam0");
    ASSERT_GE(files.size(), 3u);
    const std::string name = files[0].filename().string();
    EXPECT_NE(list->body.find("\"file\":\"cam0/" + name + "\""), std::string::npos) << list->body;
    const std::string whole = Slurp(files[0]);
    auto part = client.Get("/recordings/cam0/" + name, httplib::Headers{{"Range", "bytes=100-1099"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, whole.substr(100, 1000));
    for (const std::string &path : std::vector<std::string>{"/recordings/cam0/../cam0/" + name, "/recordings/cam0/..%2F..%2Fetc%2Fpasswd",
                                   "/recordings/cam1/" + name, "/recordings/cam0/" + name + "/x", "/recordings/../stats"}) {
        EXPECT_EQ(RawStatus(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"), 404) << path;
    }

    kill(pid_, SIGKILL);
    EXPECT_EQ(twincam::test::Wait(pid_), 128 + SIGKILL);
    pid_ = -1;
    std::vector<std::pair<int, long long>> stamps;
    std::vector<size_t> starts;
    for (const fs::path &file : Segments(rec / "cam0")) {
        const fs::path raw = dir_ / "segment.nv12";
        // Passthrough: at a constant rate ffmpeg would fill a late frame's gap with a copy.
        ASSERT_EQ(twincam::test::Run({TWINCAM_FFMPEG, "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-f",
                                      "rawvideo", "-pix_fmt", "nv12", "-y", raw.string()}, dir_ / "decode", &out), 0)
            << file << out;
        const auto more = twincam::test::Nv12Stamps(Slurp(raw), 320, 240);
        EXPECT_FALSE(more.empty()) << file << " plays";
        starts.push_back(stamps.size());
        stamps.insert(stamps.end(), more.begin(), more.end());
    }
    for (size_t n = 1; n < stamps.size(); ++n) ASSERT_GT(stamps[n].second, stamps[n - 1].second) << "frame " << n;
    for (size_t k = 1; k + 1 < starts.size(); ++k) {
        EXPECT_EQ(stamps[starts[k]].second, stamps[starts[k] - 1].second + 1) << "nothing lost or repeated between segments";
    }
    // Each whole segment lasts the length asked (3 s at 30 fps, by the camera's own count of frames),
    // cut at the first key frame from there: less than a key-frame interval (30 encoded frames) and a
    // frame more. A frame the encoder's queue drops on a busy machine lengthens an interval by one
    // camera frame: the segment counts them too.
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const long frames = stamps[starts[k + 1]].second - stamps[starts[k]].second;
        long skipped = 0;  // camera frames the recording does not hold within the segment
        for (size_t n = starts[k] + 1; n < starts[k + 1]; ++n) skipped += stamps[n].second - stamps[n - 1].second - 1;
        EXPECT_GE(frames, 3 * 30) << "segment " << k;
        EXPECT_LT(frames - skipped, 4 * 30 + 1) << "segment " << k << ", " << skipped << " frames skipped";
    }
}

// A full disk while recording is said once, naming the file and what the
// server does about it, and the server goes on serving.
TEST_F(Serve, RecordingOnAFullDiskSaysWhichFileAndGoesOn) {
    const fs::path full = dir_ / "full";
    fs::create_directories(full);
    if (std::system(("mount -t tmpfs -o size=1m tmpfs " + full.string() + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): the full disk is not tried";
    }
    const int port = Start({"--camera", "0", "--record", full.string(), "--bitrate", "8000"}, true, "1280x720",
                           {"TWINCAM_SIM_PACE=1"});
    std::string err;
    for (int i = 0; i < 200 && err.find("the disk is full") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        err = Slurp(dir_ / "stderr");
    }
    EXPECT_NE(err.find("recording camera 0: the disk is full (writing " + (full / "cam0").string() + "/"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("sink"), std::string::npos) << "no element's name: " << err;
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(client.Get("/snapshot/0.jpg")->status, 200) << "still serving";
    Stop();
    EXPECT_EQ(std::system(("umount " + full.string()).c_str()), 0) << "the small tmpfs stays mounted";
}

// The oldest segments go by age, then by size; the one being written stays.
TEST_F(Serve, RecordingKeepsWithinItsAgeAndSize) {
    const fs::path rec = dir_ / "rec";
    int port = Start({"--camera", "0", "--record", rec.string(), "--record-segment", "1", "--record-max-age", "3s"}, true,
                     "320x240", {"TWINCAM_SIM_PACE=1"});
    httplib::Client aged("127.0.0.1", port);
    // Segments end at key frames, which a loaded machine may encode late: wait for deletions, not for a time.
    const auto deleted = [&aged] { return Metric(aged, "twincam_recorded_segments_deleted_total{camera=\"0\"}"); };
    for (int i = 0; i < 300 && deleted() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(deleted(), 2);
    EXPECT_LE(Segments(rec / "cam0").size(), 6u) << "three seconds of 1 s segments, and the ones in hand";
    Stop();

    port = Start({"--camera", "0", "--record", rec.string(), "--record-segment", "1", "--record-max-bytes", "100k"}, true,
                 "320x240", {"TWINCAM_SIM_PACE=1"});
    httplib::Client sized("127.0.0.1", port);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long long bytes = 0, largest = 0;
    for (const fs::path &file : Segments(rec / "cam0")) {
        std::error_code gone;  // retention may delete a segment between the listing and this
        const auto size = static_cast<long long>(fs::file_size(file, gone));
        if (gone) continue;
        bytes += size;
        largest = std::max(largest, size);
    }
    EXPECT_LE(bytes, 100 * 1024 + 2 * largest);
    EXPECT_EQ(Metric(sized, "twincam_recording_up{camera=\"0\"}"), 1);
}

}  // namespace
