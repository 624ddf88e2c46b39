// What the server takes of a WHEP offer.
#include <gtest/gtest.h>

#include <string>

#include "webrtc_offer.h"

using namespace twincam::serve;

namespace {

std::string Offer(const std::string &video) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + video;
}

const char kTwoProfiles[] =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=1;profile-level-id=640032\r\n"
    "a=recvonly\r\n";

}  // namespace

TEST(ServeWebRtcParts, TheOfferedH264OfOurProfileIsPreferredAndAnyOtherTaken) {
    std::string why;
    EXPECT_EQ(OfferedH264(Offer(kTwoProfiles), ProfileIdc("high"), &why).value_or(-1), 104);
    EXPECT_EQ(OfferedH264(Offer(kTwoProfiles), ProfileIdc("constrained-baseline"), &why).value_or(-1), 102);
    EXPECT_EQ(OfferedH264(Offer(kTwoProfiles), "", &why).value_or(-1), 102);  // profile not yet known: the first
    EXPECT_EQ(ProfileIdc("main"), "4d");
    EXPECT_EQ(ProfileIdc("high-4:4:4"), "");
}

TEST(ServeWebRtcParts, AnOfferWeCannotServeSaysWhy) {
    const struct {
        std::string sdp, why;
    } cases[] = {
        {"not sdp at all", "not SDP"},
        {Offer(""), "not SDP"},
        {Offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"), "no video section"},
        {Offer("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
               "a=fmtp:102 packetization-mode=1\r\na=sendonly\r\n"), "no video section"},
        {Offer("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
               "a=fmtp:102 packetization-mode=0\r\n"), "packetization mode 1"},
        {Offer("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"), "no H.264"},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(OfferedH264(c.sdp, "64", &why)) << c.sdp;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Only the receiving video section's ids count, and only those one-byte headers can carry.
TEST(ServeWebRtcParts, TheExtensionsWeWriteAreTakenUnderTheOfferedIds) {
    const std::string capture = kCaptureTimeUri, playout = kPlayoutDelayUri;
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=extmap:3 " + capture + "\r\n";
    const OfferedExtensions both = ExtensionsOffered(
        Offer(audio + kTwoProfiles + "a=extmap:13/recvonly " + capture + "\r\na=extmap:5 " + playout + " x\r\n"));
    EXPECT_EQ(both.captureTime, 13);
    EXPECT_EQ(both.playoutDelay, 5);
    const OfferedExtensions beyond = ExtensionsOffered(Offer(kTwoProfiles + ("a=extmap:15 " + capture + "\r\n")));
    EXPECT_EQ(beyond.captureTime, 0);
    for (const std::string &odd : {"a=extmap:x " + capture, std::string("a=extmap:4"), "a=extmap:4 " + capture + "-not"}) {
        EXPECT_EQ(ExtensionsOffered(Offer(kTwoProfiles + odd + "\r\n")).captureTime, 0) << odd;
    }
    EXPECT_EQ(ExtensionsOffered("not sdp").captureTime, 0);
}
