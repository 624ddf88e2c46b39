// Push targets as --push gives them: which cameras, which scheme, and what
// is shown of them with every secret masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "push_target.h"

using namespace twincam::serve;

TEST(PushTargets, EveryCameraOrOneAndItsSubStreamEachItsOwnUrl) {
    std::string error;
    auto targets = ParsePush("rtsp://central:8554/board7/cam{camera}", {0, 1}, true, &error);
    ASSERT_TRUE(targets) << error;
    ASSERT_EQ(targets->size(), 2u);
    EXPECT_EQ((*targets)[1].url, "rtsp://central:8554/board7/cam1");
    EXPECT_EQ((*targets)[1].camera, 1);
    EXPECT_FALSE((*targets)[1].sub);

    targets = ParsePush("1/sub=srt://central:9000?streamid=board7/cam{camera}&passphrase=0123456789", {0, 1}, false, &error);
    ASSERT_TRUE(targets) << error;
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_TRUE((*targets)[0].sub);
    EXPECT_EQ((*targets)[0].scheme, PushTarget::Scheme::kSrt);
    EXPECT_EQ((*targets)[0].masked, "srt://central:9000?streamid=board7/cam1&passphrase=***");
    EXPECT_EQ(ParsePush("cam0=rtmps://a/live/x", {0, 1}, false, &error)->front().scheme, PushTarget::Scheme::kRtmp);
    // The stereo channel by name, only where it is served; never among "every camera".
    targets = ParsePush("stereo=rtsp://central/pair", {0, 1}, true, &error);
    ASSERT_TRUE(targets) << error;
    EXPECT_EQ(targets->size(), 1u);
    EXPECT_EQ(targets->front().camera, 2);

    for (const char *wrong : {"http://central/x", "rtsp://", "1=rtsp://central/x", "central:8554", "stereo=rtsp://h/x"}) {
        error.clear();
        EXPECT_FALSE(ParsePush(wrong, {0}, false, &error)) << wrong;
        EXPECT_FALSE(error.empty()) << wrong;
    }
    EXPECT_NE(error.find("--stereo side-by-side"), std::string::npos) << error;
}

TEST(PushTargets, SecretsAreMaskedWhereverTheUrlPutsThem) {
    EXPECT_EQ(MaskSecrets("rtsp://user:pa:ss@central:8554/x"), "rtsp://user:***@central:8554/x");
    EXPECT_EQ(MaskSecrets("rtsp://user@central/x"), "rtsp://user@central/x");
    EXPECT_EQ(MaskSecrets("rtmp://central/live/key?token=abc&quality=hd"), "rtmp://central/live/key?token=***&quality=hd");
    EXPECT_EQ(MaskSecrets("srt://h:1?Passphrase=abcdefghij"), "srt://h:1?Passphrase=***");
    EXPECT_EQ(MaskSecrets("srt://h:1?streamid=#!::r=live/cam0,m=publish"), "srt://h:1?streamid=#!::r=live/cam0,m=publish");
    EXPECT_EQ(SecretsOf("rtsp://u:p1@h/x?key=k2"), (std::vector<std::string>{"p1", "k2"}));
    std::string error;
    EXPECT_FALSE(ParsePush("0=http://u:hunter2@h/x", {0}, false, &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << "a refusal never quotes the secret: " << error;
}
