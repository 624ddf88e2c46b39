// The ONVIF device without a socket: what its parser takes and refuses,
// and what it answers a recorder, a hostile client and a client it cannot
// sign in.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "device_identity.h"
#include "event_messages.h"
#include "onvif_device.h"
#include "soap_request.h"
#include "url_host.h"
#include "ws_security.h"

using namespace twincam::serve;

namespace {

std::string Envelope(const std::string &body, const std::string &header = "") {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" + header +
           "<s:Body>" + body + "</s:Body></s:Envelope>";
}

const char *kMedia = "xmlns=\"http://www.onvif.org/ver10/media/wsdl\"";

std::unique_ptr<OnvifDevice> Device(SignIn *signIn = nullptr) {
    return MakeOnvifDevice({{{1, {1280, 720, 30, 4000, 30}, {640, 360, 15, 600, 15}}},
                            "1.0", "00112233", "urn:uuid:x", signIn});
}

std::optional<DeviceUsers> Recorders() {
    std::string error;
    return DeviceUsers::Parse("nvr:sesame\n", &error);
}

std::string Utc(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.250Z", std::gmtime(&t));
    return text;
}

// A UsernameToken header as recorders send it; the nonce is Base64 of its bytes.
std::string Token(const std::string &password, const std::string &nonce, const std::string &created,
                  const char *type = "PasswordDigest") {
    const std::string proof = std::string(type) == "PasswordDigest" ? PasswordDigest(nonce, created, password) : password;
    const char *base64 = nonce == "0123456789abcdef" ? "MDEyMzQ1Njc4OWFiY2RlZg==" : "ZmVkY2JhOTg3NjU0MzIxMA==";
    return "<s:Header><Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
           "<UsernameToken><Username>nvr</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#" + std::string(type) + "\">" + proof + "</Password><Nonce>" +
           base64 + "</Nonce><Created>" + created + "</Created></UsernameToken></Security></s:Header>";
}

TEST(SoapRequests, TheOperationItsValuesAndItsTokenWhateverThePrefixes) {
    std::string why;
    const auto request = ParseSoap(
        Envelope("<m:GetStreamUri xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\"><m:StreamSetup>"
                 "<Stream xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream></m:StreamSetup>"
                 "<m:ProfileToken>cam1_sub</m:ProfileToken></m:GetStreamUri>",
                 "<s:Header><w:Security xmlns:w=\"x\"><w:UsernameToken><w:Username>ana</w:Username>"
                 "<w:Password Type=\"#PasswordDigest\">ZGln</w:Password><w:Created>2026-12-13T00:00:00Z</w:Created>"
                 "</w:UsernameToken></w:Security></s:Header>"),
        &why);
    ASSERT_TRUE(request) << why;
    EXPECT_EQ(request->service, "http://www.onvif.org/ver10/media/wsdl");
    EXPECT_EQ(request->operation, "GetStreamUri");
    EXPECT_EQ(FirstValue(request->values, "ProfileToken"), "cam1_sub");
    EXPECT_EQ(FirstValue(request->values, "Stream"), "RTP-Unicast");
    ASSERT_TRUE(request->token);
    EXPECT_EQ(request->token->user, "ana");
    EXPECT_EQ(request->token->passwordType, "#PasswordDigest");
    EXPECT_EQ(request->token->created, "2026-12-13T00:00:00Z");
    for (const std::string &bad :
         {std::string("<s:Envelope"), std::string("<Envelope><Body><GetProfiles/></Body></Envelope>"), Envelope(""),
          "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
              Envelope("<GetProfile " + std::string(kMedia) + "><ProfileToken>&x;</ProfileToken></GetProfile>")}) {
        EXPECT_FALSE(ParseSoap(bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

TEST(OnvifAnswers, UrisNameTheAddressTheClientReachedAndFaultsNameWhatIsWrong) {
    const auto device = Device();
    const auto uri = [&](const std::string &token, const OnvifDevice::Reached &at) {
        return device->Handle(Envelope("<GetStreamUri " + std::string(kMedia) + "><ProfileToken>" + token +
                                       "</ProfileToken></GetStreamUri>"),
                              at);
    };
    OnvifDevice::Answer a = uri("cam1_sub", {"192.0.2.7", 8080, 8554, false});
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<tt:Uri>rtsp://192.0.2.7:8554/cam1/sub</tt:Uri>"), std::string::npos) << a.body;
    a = uri("cam1_main", {"[2001:db8::7]", 8443, 8555, true});
    EXPECT_NE(a.body.find("<tt:Uri>rtsps://[2001:db8::7]:8555/cam1</tt:Uri>"), std::string::npos) << a.body;
    a = uri("cam0_main", {"192.0.2.7", 8080, 8554, false});
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("ter:NoProfile"), std::string::npos) << a.body;
    a = uri("&lt;&amp;&gt;", {"192.0.2.7", 8080, 8554, false});  // the token "<&>"
    EXPECT_NE(a.body.find("&lt;&amp;&gt;"), std::string::npos) << "what it echoes is escaped: " << a.body;
    a = device->Handle(Envelope("<SetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), {});
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("<env:Value>ter:ActionNotSupported</env:Value>"), std::string::npos) << a.body;
    a = device->Handle("not xml", {});
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("ter:WellFormed"), std::string::npos) << a.body;
    a = device->Handle(Envelope("<GetProfiles " + std::string(kMedia) + "/>"), {"192.0.2.7", 80, 554, false});
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("token=\"cam1_sub\""), std::string::npos);
    EXPECT_NE(a.body.find("<tt:Width>640</tt:Width><tt:Height>360</tt:Height>"), std::string::npos);
}

// A recorder adding the camera may ask for a profile of its own: the fixed
// ones say so with ONVIF's faults, never a bare error; HTTP tunnels are served.
TEST(OnvifAnswers, FixedProfilesAnswerWhatARecorderAsksOfThem) {
    const auto device = Device();
    const OnvifDevice::Reached at{"192.0.2.7", 8080, 8554, false};
    const auto ask = [&](const std::string &op, const std::string &inside) {
        return device->Handle(Envelope("<" + op + " " + std::string(kMedia) + ">" + inside + "</" + op + ">"), at);
    };
    const std::string profile = "<ProfileToken>cam1_main</ProfileToken>";
    const struct {
        std::string op, inside;
        int status;
        std::string says;
    } cases[] = {
        {"CreateProfile", "<Name>nvr</Name>", 500, "ter:MaxNVTProfiles"},
        {"DeleteProfile", profile, 500, "ter:DeletionOfFixedProfile"},
        {"DeleteProfile", "<ProfileToken>nvr</ProfileToken>", 400, "ter:NoProfile"},
        {"AddVideoEncoderConfiguration", profile + "<ConfigurationToken>cam1_main_h264</ConfigurationToken>", 200,
         "AddVideoEncoderConfigurationResponse"},
        {"AddVideoSourceConfiguration", profile + "<ConfigurationToken>cam1_source</ConfigurationToken>", 200,
         "AddVideoSourceConfigurationResponse"},
        {"AddVideoEncoderConfiguration", profile + "<ConfigurationToken>cam1_sub_h264</ConfigurationToken>", 500,
         "ter:ConfigurationConflict"},
        {"RemoveVideoEncoderConfiguration", profile, 500, "ter:ConfigurationConflict"},
        {"GetStreamUri", "<StreamSetup><Stream>RTP-Unicast</Stream><Transport><Protocol>HTTP</Protocol></Transport>"
                         "</StreamSetup>" + profile, 200, "<tt:Uri>rtsp://192.0.2.7:8554/cam1</tt:Uri>"},
    };
    for (const auto &c : cases) {
        const OnvifDevice::Answer a = ask(c.op, c.inside);
        EXPECT_EQ(a.status, c.status) << c.op << ": " << a.body;
        EXPECT_NE(a.body.find(c.says), std::string::npos) << c.op << ": " << a.body;
    }
}

// Media2 tells the same profiles and streams in its own words.
TEST(OnvifAnswers, Media2GivesTheSameProfilesAndStreams) {
    const auto device = Device();
    const auto ask = [&](const std::string &op, const std::string &inside) {
        return device->Handle(Envelope("<" + op + " xmlns=\"http://www.onvif.org/ver20/media/wsdl\">" + inside + "</" + op + ">"),
                              {"192.0.2.7", 8080, 8554, false});
    };
    OnvifDevice::Answer a = ask("GetProfiles", "<Type>All</Type>");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<tr2:Profiles token=\"cam1_sub\" fixed=\"true\"><tr2:Name>camera 1 sub</tr2:Name><tr2:Configurations>"
                          "<tr2:VideoSource token=\"cam1_source\">"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("<tr2:VideoEncoder token=\"cam1_sub_h264\" GovLength="), std::string::npos) << a.body;
    EXPECT_EQ(ask("GetProfiles", "<Token>cam1_main</Token>").body.find("Configurations"), std::string::npos) << "names alone";
    const std::string profile = "<ProfileToken>cam1_sub</ProfileToken>";
    EXPECT_NE(ask("GetStreamUri", "<Protocol>RtspOverHttp</Protocol>" + profile).body.find("<tr2:Uri>rtsp://192.0.2.7:8554/cam1/sub</tr2:Uri>"),
              std::string::npos);
    EXPECT_NE(ask("GetStreamUri", "<Protocol>RtspMulticast</Protocol>" + profile).body.find("ter:InvalidStreamSetup"), std::string::npos);
    EXPECT_NE(ask("GetVideoEncoderConfigurations", profile).body.find("<tr2:Configurations token=\"cam1_sub_h264\""), std::string::npos);
    EXPECT_NE(ask("GetVideoEncoderConfigurations", "<ConfigurationToken>x</ConfigurationToken>").body.find("ter:NoConfig"),
              std::string::npos);
    EXPECT_EQ(ask("AddConfiguration", profile + "<Configuration><Type>VideoEncoder</Type><Token>cam1_sub_h264</Token></Configuration>")
                  .status, 200);
    EXPECT_NE(ask("CreateProfile", "<Name>nvr</Name>").body.find("ter:MaxNVTProfiles"), std::string::npos);
}

// Imaging tells the fixed settings of each video source, and options that allow only them.
TEST(OnvifAnswers, ImagingIsReadOnlyAndAdvertised) {
    const auto device = Device();
    const auto ask = [&](const std::string &op, const std::string &source) {
        return device->Handle(Envelope("<" + op + " xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"><VideoSourceToken>" +
                                       source + "</VideoSourceToken></" + op + ">"),
                              {"192.0.2.7", 8080, 8554, false});
    };
    OnvifDevice::Answer a = ask("GetImagingSettings", "cam1");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<timg:ImagingSettings><tt:Brightness>50</tt:Brightness>"), std::string::npos) << a.body;
    a = ask("GetOptions", "cam1");
    EXPECT_NE(a.body.find("<tt:Brightness><tt:Min>50</tt:Min><tt:Max>50</tt:Max></tt:Brightness>"), std::string::npos) << a.body;
    EXPECT_NE(ask("GetImagingSettings", "cam9").body.find("ter:NoSource"), std::string::npos);
    EXPECT_NE(ask("SetImagingSettings", "cam1").body.find("ter:ActionNotSupported"), std::string::npos);
    a = device->Handle(Envelope("<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><IncludeCapability>true"
                                "</IncludeCapability></GetServices>"),
                       {"192.0.2.7", 8080, 8554, false});
    EXPECT_NE(a.body.find("<tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace><tds:XAddr>"
                          "http://192.0.2.7:8080/onvif/imaging_service</tds:XAddr>"),
              std::string::npos)
        << a.body;
}

TEST(OnvifAnswers, WithoutUsersItCanCheckTheDeviceTellsOnlyTheTime) {
    std::string error;
    SignIn signIn(std::nullopt, Recorders());
    SignIn htpasswdOnly(Htpasswd::Parse("ana:$2b$04$abcdefghijklmnopqrstuu5Q3A7r1FQTnoWbD6tEwYhRx5LlBYZ7y\n", &error), std::nullopt);
    ASSERT_FALSE(htpasswdOnly.HasDeviceUsers()) << error;
    const auto device = Device(&htpasswdOnly);
    const OnvifDevice::Answer time =
        device->Handle(Envelope("<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), {});
    EXPECT_EQ(time.status, 200);
    EXPECT_NE(time.body.find("<tt:UTCDateTime>"), std::string::npos);
    const OnvifDevice::Answer profiles = device->Handle(Envelope("<GetProfiles " + std::string(kMedia) + "/>"), {});
    EXPECT_EQ(profiles.status, 400);
    EXPECT_NE(profiles.body.find("ter:NotAuthorized"), std::string::npos);
}

TEST(OnvifAnswers, ADigestOfADeviceUsersPasswordSignsInOnceWithinFiveMinutes) {
    SignIn signIn(std::nullopt, Recorders());
    const auto device = Device(&signIn);
    const std::string profiles = "<GetProfiles " + std::string(kMedia) + "/>";
    const auto ask = [&](const std::string &header, bool tls = false) {
        return device->Handle(Envelope(profiles, header), {"192.0.2.7", 80, 554, tls, "192.0.2.99"});
    };
    const std::time_t now = std::time(nullptr);
    const std::string created = Utc(now - 200);  // a client's clock behind, within the window
    OnvifDevice::Answer a = ask(Token("sesame", "0123456789abcdef", created));
    EXPECT_EQ(a.status, 200) << a.body;
    a = ask(Token("sesame", "0123456789abcdef", created));
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("ter:NotAuthorized"), std::string::npos) << "a replayed nonce: " << a.body;
    EXPECT_NE(a.body.find("Nonce has been used"), std::string::npos) << a.body;
    a = ask(Token("sesame", "fedcba9876543210", Utc(now - 400)));
    EXPECT_NE(a.body.find("more than 5 minutes"), std::string::npos) << "stale: " << a.body;
    a = ask(Token("wrong", "fedcba9876543210", Utc(now)));
    EXPECT_NE(a.body.find("ter:NotAuthorized"), std::string::npos) << "a wrong password: " << a.body;
    a = ask("");
    EXPECT_NE(a.body.find("ter:NotAuthorized"), std::string::npos) << "no token: " << a.body;
    a = ask(Token("sesame", "fedcba9876543210", Utc(now), "PasswordText"));
    EXPECT_NE(a.body.find("over TLS only"), std::string::npos) << a.body;
    EXPECT_EQ(ask(Token("sesame", "fedcba9876543210", Utc(now), "PasswordText"), true).status, 200);
    EXPECT_EQ(signIn.failures(), 4) << "the stale, the replayed, the wrong and the clear one count; no token does not";
    EXPECT_FALSE(ParseCreated("2026-13-01T00:00:00Z"));
    EXPECT_FALSE(ParseCreated("2026-12-01T00:00:00+01:00"));
    EXPECT_EQ(ParseCreated("1970-01-02T00:00:00Z"), std::chrono::system_clock::from_time_t(86400));
}

TEST(OnvifAnswers, TheIdentityIsTheSameForTheSameMachine) {
    const DeviceIdentity a = IdentityOf("4c4c4544"), b = IdentityOf("4c4c4544"), c = IdentityOf("other");
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.uuid, b.uuid);
    EXPECT_NE(a.uuid, c.uuid);
    EXPECT_EQ(a.serial.size(), 16u);
    EXPECT_EQ(a.uuid.size(), std::string("urn:uuid:").size() + 36);
    EXPECT_EQ(a.uuid[9 + 14], '5') << a.uuid;
}

}  // namespace

TEST(OnvifEventParts, DurationsTimesTopicFiltersAndConsumerAddresses) {
    using std::chrono::milliseconds;
    EXPECT_EQ(ParseDuration("PT60S"), milliseconds(60000));
    EXPECT_EQ(ParseDuration("PT1M30.5S"), milliseconds(90500));
    EXPECT_EQ(ParseDuration("P1DT2H"), milliseconds((86400 + 7200) * 1000LL));
    for (const char *bad : {"", "P", "PT", "60", "PT-1S", "P1H", "PT1D", "PT1X", "P9999D"}) {
        EXPECT_FALSE(ParseDuration(bad)) << bad;
    }
    const auto now = twincam::common::WallClock::from_time_t(1796248744);  // 2026-12-02T21:59:04Z
    EXPECT_EQ(ParseTermination("2026-12-02T22:00:04Z", now), milliseconds(60000));
    EXPECT_EQ(ParseTermination("2026-12-02T21:00:00Z", now), milliseconds(0));  // past: ends now
    EXPECT_FALSE(ParseTermination("tomorrow", now));

    EXPECT_TRUE(FilterTakes("", "tns1:VideoSource/MotionAlarm"));
    EXPECT_TRUE(FilterTakes("tns1:VideoSource/MotionAlarm", "tns1:VideoSource/MotionAlarm"));
    EXPECT_TRUE(FilterTakes("tns1:RuleEngine//.|tns1:VideoSource/SignalLoss", "tns1:RuleEngine/CellMotionDetector/Motion"));
    EXPECT_TRUE(FilterTakes("tns1:RuleEngine//.|tns1:VideoSource/SignalLoss", "tns1:VideoSource/SignalLoss"));
    EXPECT_FALSE(FilterTakes("tns1:RuleEngine//.", "tns1:VideoSource/MotionAlarm"));
    EXPECT_FALSE(FilterTakes("tns1:VideoSource", "tns1:VideoSource/MotionAlarm"));

    std::string host, path;
    int port = 0;
    ASSERT_TRUE(SplitHttpUrl("http://[::1]:8080/notify?x=1", &host, &port, &path));
    EXPECT_EQ(host + " " + std::to_string(port) + " " + path, "::1 8080 /notify?x=1");
    ASSERT_TRUE(SplitHttpUrl("http://recorder", &host, &port, &path));
    EXPECT_EQ(host + " " + std::to_string(port) + " " + path, "recorder 80 /");
    for (const char *bad : {"https://x/", "ftp://x", "http://", "http://:80/", "http://a b/", "http://x:99999/"}) {
        EXPECT_FALSE(SplitHttpUrl(bad, &host, &port, &path)) << bad;
    }

    // Each camera's three properties, as a new subscriber learns them.
    const auto told = StateMessages(1, {false, false}, "Initialized", now);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_NE(told[2].xml.find("<tt:SimpleItem Name=\"Source\" Value=\"cam1\"/>"), std::string::npos);
    EXPECT_NE(told[2].xml.find("<tt:SimpleItem Name=\"State\" Value=\"true\"/>"), std::string::npos);  // lost
    EXPECT_NE(told[0].xml.find("PropertyOperation=\"Initialized\""), std::string::npos);
}

// A recorder looks through the events kept with the recordings: found in
// the asked direction and scope, after the state at the start, taken in
// batches that never repeat, with faults for what cannot be read.
TEST(OnvifSearch, EventsAreFoundInTheirScopeAndDirectionAndTakenOnce) {
    const auto t0 = twincam::common::WallClock::from_time_t(1796248744);  // 2026-12-02T21:59:04Z
    const auto at = [t0](int s) { return t0 + std::chrono::seconds(s); };
    std::vector<Event> stored = {{EventKind::kMotionStart, 1, at(10)}, {EventKind::kMotionStart, 0, at(12)},
                                 {EventKind::kMotionEnd, 1, at(20)},   {EventKind::kCameraLost, 1, at(30)},
                                 {EventKind::kCameraBack, 1, at(40)}};
    OnvifDevice::Settings settings{{{1, {1280, 720, 30, 4000, 30}, {640, 360, 15, 600, 15}}}, "1.0", "0", "urn:uuid:x"};
    settings.recorded = {1};
    settings.recordedEvents = [&stored](auto from, auto to, size_t most) {
        std::vector<Event> found;
        for (const Event &e : stored) {
            if (e.time >= from && e.time < to && found.size() < most) found.push_back(e);
        }
        return found;
    };
    const auto device = MakeOnvifDevice(std::move(settings));
    const auto ask = [&](const std::string &op) {
        return device->Handle(Envelope("<" + op.substr(0, op.find(' ')) + " xmlns=\"http://www.onvif.org/ver10/search/wsdl\">" +
                                       op.substr(op.find(' ') + 1) + "</" + op.substr(0, op.find(' ')) + ">"),
                              {"192.0.2.7", 80, 554, false});
    };
    const auto find = [&](int from, int to, const std::string &more) {
        const auto a = ask("FindEvents <StartPoint>" + Utc(1796248744 + from) + "</StartPoint><EndPoint>" +
                           Utc(1796248744 + to) + "</EndPoint>" + more);
        const size_t begin = a.body.find("<tse:SearchToken>") + 17;
        return a.body.substr(begin, a.body.find('<', begin) - begin);
    };
    const auto results = [&](const std::string &token, const std::string &most = "") {
        return ask("GetEventSearchResults <SearchToken>" + token + "</SearchToken>" + most).body;
    };
    // Motion already on at the start comes first, as a start state; then its end; the lost signal is filtered out.
    std::string token = find(15, 60, "<IncludeStartState>true</IncludeStartState><SearchFilter><TopicExpression>"
                                     "tns1:VideoSource/MotionAlarm</TopicExpression></SearchFilter>");
    std::string body = results(token, "<MaxResults>1</MaxResults>");
    EXPECT_NE(body.find("<tt:SearchState>Searching</tt:SearchState>"), std::string::npos) << body;
    EXPECT_NE(body.find("Name=\"State\" Value=\"true\"/></tt:Data></tt:Message></wsnt:Message></tt:Event>"
                        "<tt:StartStateEvent>true</tt:StartStateEvent>"), std::string::npos) << body;
    body = results(token);
    EXPECT_NE(body.find("<tt:SearchState>Completed</tt:SearchState><tt:Result><tt:RecordingToken>cam1</tt:RecordingToken>"
                        "<tt:TrackToken>video</tt:TrackToken><tt:Time>2026-12-02T21:59:24.000Z</tt:Time>"), std::string::npos) << body;
    EXPECT_EQ(body.find("StartStateEvent>true"), std::string::npos) << "taken once: " << body;
    EXPECT_EQ(body.find("SignalLoss"), std::string::npos) << body;
    // Backwards, newest first; camera 0 is not recorded, so its motion is nowhere.
    body = results(find(60, 0, ""));
    const size_t back = body.find("2026-12-02T21:59:44.000Z"), lost = body.find("2026-12-02T21:59:34.000Z"),
                 first = body.find("2026-12-02T21:59:14.000Z");
    EXPECT_TRUE(back < lost && lost < first && first != std::string::npos) << body;
    EXPECT_EQ(body.find("2026-12-02T21:59:16.000Z"), std::string::npos) << body;
    body = results(find(0, 60, "<Scope><IncludedRecordings>cam0</IncludedRecordings></Scope>"));
    EXPECT_EQ(body.find("<tt:Result>"), std::string::npos) << "out of scope: " << body;
    // A start that is no time is a fault; so is an ended search.
    auto a = ask("FindEvents <StartPoint>yesterday</StartPoint>");
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("ter:InvalidArgVal"), std::string::npos) << a.body;
    EXPECT_EQ(ask("EndSearch <SearchToken>" + token + "</SearchToken>").status, 200);
    EXPECT_NE(results(token).find("ter:InvalidToken"), std::string::npos);
}
