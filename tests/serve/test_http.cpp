// The HTTP side without a socket: every route's status and type, the
// clients' slots given back on every path, byte ranges, head deadlines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "head_deadlines.h"
#include "recording_reply.h"
#include "router.h"
#include "whep_route.h"

using namespace twincam::serve;

namespace {

// Two channels and a server with two client slots, as the 503 on the third stream shows; stats and
// metrics are stubbed so those routes have something to return.
struct Routes : testing::Test {
    Channels channels{{0, 1}, Channel::Settings{{30, 64, 48}, 80, {"", 30, 64, 48}, {}}};
    Served served{channels, 2};
    Routes() {
        served.stats = [] { return std::string("{}"); };
        served.metrics = [] { return std::string("# none\n"); };
    }
    // First header whose name matches exactly, or empty when none does.
    std::string Header(const Reply &reply, const std::string &name) {
        for (const auto &[key, value] : reply.headers) {
            if (key == name) return value;
        }
        return "";
    }
};

}  // namespace

TEST_F(Routes, EachPathAnswersWithItsStatusAndType) {
    EXPECT_EQ(Route(served, "GET", "/").type, "text/html; charset=utf-8");
    EXPECT_EQ(Route(served, "GET", "/stats").type, "application/json");
    EXPECT_EQ(Route(served, "HEAD", "/metrics").type, std::string(kMetricsType));
    EXPECT_EQ(Route(served, "GET", "/snapshot/1.jpg").kind, Reply::Body::kSnapshot);
    // A camera by the name RTSP and the recordings give it, on every path.
    EXPECT_EQ(Route(served, "GET", "/snapshot/cam1.jpg").kind, Reply::Body::kSnapshot);
    EXPECT_EQ(Route(served, "HEAD", "/stream/cam0").status, 200);
    const Reply sub = Route(served, "GET", "/snapshot/cam1/sub.jpg");
    // sub.jpg picks the channel's sub stream, here of camera 1.
    EXPECT_TRUE(sub.kind == Reply::Body::kSnapshot && sub.sub && sub.channel->id() == 1);
    EXPECT_FALSE(Route(served, "GET", "/snapshot/cam1.jpg").sub);
    EXPECT_EQ(Route(served, "HEAD", "/snapshot/1.jpg").kind, Reply::Body::kFixed);  // a head has no picture
    // No channel 2, malformed or padded numbers, a bare or unknown camera name, another picture
    // type, a sub path on a stream, and the recordings and WHEP paths, for which this fixture has
    // no route.
    for (const char *path : {"/nothing", "/snapshot/2.jpg", "/stream/1x", "/stream/+1", "/stream/", "/stream/cam", "/stream/cam2", "/stream/camera0", "/snapshot/0.png",
                             "/snapshot/cam2/sub.jpg", "/snapshot/cam0/main.jpg", "/snapshot/sub.jpg", "/stream/cam0/sub",
                             "/recordings", "/recordings/cam0/x.mp4", "/whep/0"}) {
        // The WHEP path is tried with the POST an offer would use, and still finds nothing.
        const Reply reply = Route(served, path == std::string("/whep/0") ? "POST" : "GET", path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.type, "text/plain; charset=utf-8") << path;
    }
    // A known path with a method it does not take gets 405 and an Allow header naming GET and
    // HEAD.
    const Reply posted = Route(served, "POST", "/stats");
    EXPECT_EQ(posted.status, 405);
    EXPECT_EQ(Header(posted, "Allow"), "GET, HEAD");
}

// A front end's routes take their prefix and every path under it, before
// the server's own; a route that only says why nothing is there is no answer.
TEST_F(Routes, FrontEndsRoutesTakeTheirPrefixAndWhatIsUnderIt) {
    // Makes a handler answering 200 with the given text, whatever the request.
    const auto says = [](std::string text) { return [text](const Request &) { return TextReply(200, text); }; };
    // Without a trailing slash the prefix takes the path itself and what is under it, but not
    // /recordingsx.
    served.routes.push_back({"/recordings", says("recorder")});
    served.routes.push_back({"/whep/", says("whep")});
    // The true flag marks a route that only explains an absence: it still answers requests, but
    // Answers reports its paths as not served.
    served.routes.push_back({"/onvif/", [](const Request &) { return TextReply(404, "no ONVIF here\n"); }, true});
    for (const auto &[path, answer] : {std::pair{"/recordings", "recorder"}, {"/recordings/cam0/x.mp4", "recorder"},
                                       {"/whep/0", "whep"}, {"/whep/", "whep"}}) {
        EXPECT_EQ(Route(served, "POST", path).body, answer) << path;  // the method is the route's to judge
    }
    // A prefix ending in a slash does not take the path without it, and /recordings does not take
    // longer names.
    for (const char *path : {"/recordingsx", "/recording", "/whep"}) EXPECT_EQ(Route(served, "GET", path).status, 404) << path;
    EXPECT_EQ(Route(served, "POST", "/onvif/device_service").body, "no ONVIF here\n");
    EXPECT_TRUE(served.Answers("/recordings/cam1/y.mp4"));
    EXPECT_FALSE(served.Answers("/onvif/device_service"));
    EXPECT_FALSE(served.Answers("/nothing"));
}

TEST_F(Routes, StreamsAndOffersHoldASlotUntilTheirReplyGoes) {
    {
        Reply a = Route(served, "GET", "/stream/0");
        Reply b = Route(served, "GET", "/stream/1");
        EXPECT_EQ(a.kind, Reply::Body::kStream);
        EXPECT_EQ(b.kind, Reply::Body::kStream);
        // The third, while a and b still hold both slots, is turned away with 503 and Retry-After:
        // 5.
        const Reply third = Route(served, "GET", "/stream/0");
        EXPECT_EQ(third.status, 503);
        EXPECT_EQ(Header(third, "Retry-After"), "5");
        EXPECT_EQ(Route(served, "HEAD", "/stream/0").status, 200);  // a head takes no slot
        EXPECT_EQ(served.viewers.taken(), 2);
    }
    // Leaving the block destroys the replies, and the slots come back.
    EXPECT_EQ(served.viewers.taken(), 0);
    int ended = 0;
    // The first callback would take the offer and is not reached here; the second ends a session,
    // counting its calls and agreeing only to camera 1's session s.
    served.routes.push_back(WhepRoute(served, [](Channel *, std::string, ClientSlot, Reply::Answered) {},
                                      [&ended](int camera, std::string_view session) {
                                          // The comma operator counts the call, then returns the
                                          // comparison.
                                          return ++ended, camera == 1 && session == "s";
                                      }));
    // text/plain is not an SDP offer: 400, before any slot is taken.
    EXPECT_EQ(Route(served, Request{"POST", "/whep/0", "", "text/plain", "v=0"}).status, 400);
    EXPECT_EQ(served.viewers.taken(), 0);  // refused before a slot was taken
    {
        // A parameter after application/sdp is still taken as an offer.
        const Reply offer = Route(served, Request{"POST", "/whep/0", "", "application/sdp; charset=x", "v=0"});
        EXPECT_EQ(offer.kind, Reply::Body::kOffer);
        EXPECT_EQ(offer.body, "v=0");
        EXPECT_EQ(served.viewers.taken(), 1);
    }
    EXPECT_EQ(served.viewers.taken(), 0);
    // The ender agrees for camera 1 session s (200) and refuses camera 0 (404).
    EXPECT_EQ(Route(served, "DELETE", "/whep/1/s").status, 200);
    EXPECT_EQ(Route(served, "DELETE", "/whep/0/s").status, 404);
    // GET on a session path is 405 and does not call the ender: two calls, for the two DELETEs.
    EXPECT_EQ(Route(served, "GET", "/whep/1/s").status, 405);
    EXPECT_EQ(ended, 2);
}

TEST(ServeHttpParts, ByteRangesOfAFile) {
    long long first = -1, count = -1;
    const auto range = [&](const char *text, long long size) { return ByteRange(text, size, &first, &count); };
    EXPECT_TRUE(range("", 100));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 100);
    EXPECT_TRUE(range("bytes=10-19", 100));
    EXPECT_EQ(first, 10);
    EXPECT_EQ(count, 10);
    // From byte 90 to the end of 100 bytes is 10 bytes.
    EXPECT_TRUE(range("bytes=90-", 100));
    EXPECT_EQ(count, 10);
    // A suffix range of 30 starts at 100 - 30 = 70.
    EXPECT_TRUE(range("bytes=-30", 100));
    EXPECT_EQ(first, 70);
    EXPECT_TRUE(range("bytes=-300", 100));  // more than the file: all of it
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 100);
    EXPECT_TRUE(range("bytes=50-5000", 100));  // clipped at the end
    EXPECT_EQ(count, 50);
    // A first byte at or past the size is refused.
    EXPECT_FALSE(range("bytes=100-", 100));  // past the end: 416
    EXPECT_FALSE(range("bytes=0-", 0));
    // Several ranges, a reversed range, another unit, letters and trailing text each fall back to
    // the whole file.
    for (const char *whole : {"bytes=0-1,5-6", "bytes=9-3", "items=0-1", "bytes=x-", "bytes=1-2junk"}) {
        EXPECT_TRUE(range(whole, 100)) << whole;  // not a range we take: the whole file
        EXPECT_EQ(count, 100) << whole;
    }
}

TEST(ServeHttpParts, ARecordingIsServedWithItsRangeAndNothingElseIsOpened) {
    // A directory per process, so concurrent runs do not share files.
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("twincam-recording-reply-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "cam0");
    const std::string name = "2026-12-09T18-40-00.123Z.mp4";
    std::ofstream(dir / "cam0" / name) << std::string(1000, 'x');
    // A file outside any camera's directory, which no path below may reach.
    std::ofstream(dir / "secret.mp4") << "no";
    // Only camera 0 is known, so cam1 paths are not served.
    const Recordings recordings(dir.string(), {0});
    const Reply whole = RecordingReply(recordings, "cam0/" + name, "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.kind, Reply::Body::kFile);
    EXPECT_EQ(whole.length, 1000);
    // Bytes 100 to 199 are 100 bytes from offset 100, as a 206.
    const Reply part = RecordingReply(recordings, "cam0/" + name, "bytes=100-199");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.offset, 100);
    EXPECT_EQ(part.length, 100);
    // A range starting at the 1000-byte size is 416.
    EXPECT_EQ(RecordingReply(recordings, "cam0/" + name, "bytes=1000-").status, 416);
    // A parent-directory escape, an unknown camera, a look-alike directory, a trailing slash, an
    // unfinished .part file and the directory itself each get 404.
    for (const std::string &rest : std::vector<std::string>{"cam0/../secret.mp4", "cam1/" + name, "cam0x/" + name, "cam0/" + name + "/",
                                    "cam0/2026-12-09T18-40-00.123Z.mp4.part", "cam0"}) {
        EXPECT_EQ(RecordingReply(recordings, rest, "").status, 404) << rest;
    }
    std::filesystem::remove_all(dir);
}

TEST(ServeHttpParts, AHeadNotInByItsDeadlineShutsItsSocket) {
    using Clock = HeadDeadlines::Clock;
    // End 0 of each pair is watched; end 1 plays the client's peer.
    int slow[2], quick[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, slow), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, quick), 0);
    HeadDeadlines deadlines(std::chrono::seconds(10));
    const Clock::time_point start = Clock::now();
    // Each connection is keyed by a pointer and carries its socket, opened at start under a 10 s
    // deadline.
    deadlines.Opened(&slow, slow[0], start);
    deadlines.Opened(&quick, quick[0], start);
    deadlines.HeadIn(&quick);  // its head came: no deadline while it is answered
    EXPECT_EQ(deadlines.Expire(start + std::chrono::seconds(9)), 0);
    // At 11 s only the slow one, still without a head, is shut.
    EXPECT_EQ(deadlines.Expire(start + std::chrono::seconds(11)), 1);
    char byte;
    // A read of 0 is the orderly end; MSG_DONTWAIT keeps the test from blocking if the socket was
    // not shut.
    EXPECT_EQ(recv(slow[1], &byte, 1, MSG_DONTWAIT), 0);  // the slow one's peer sees the end
    EXPECT_EQ(deadlines.Expire(start + std::chrono::seconds(12)), 0);  // once
    // Answered at 20 s, its next deadline is 30 s, so 29 s expires nothing.
    deadlines.Answered(&quick, start + std::chrono::seconds(20));  // the next head is due from the answer
    EXPECT_EQ(deadlines.Expire(start + std::chrono::seconds(29)), 0);
    deadlines.Closed(&quick);  // closed: never shut down after
    // 31 s would be past that deadline, but the connection was closed first.
    EXPECT_EQ(deadlines.Expire(start + std::chrono::seconds(31)), 0);
    for (int fd : {slow[0], slow[1], quick[0], quick[1]}) close(fd);
}
