// Who may come in: the htpasswd file, the device users, the sign-in throttle, the clients' slots.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "client_slots.h"
#include "device_users.h"
#include "htpasswd.h"
#include "sign_in.h"

using namespace twincam::serve;

namespace {

// A bcrypt hash at the lowest cost: the tests check the logic, not bcrypt.
std::string Hash(const char *password) {
    const char *salt = crypt_gensalt("$2b$", 4, nullptr, 0);
    return salt != nullptr ? crypt(password, salt) : "";
}

Htpasswd Users(std::string *error) {
    const std::string text = "# the users\nana:" + Hash("right") + "\n\nbo:" + Hash("other") + "\n";
    std::optional<Htpasswd> users = Htpasswd::Parse(text, error);
    if (!users) ADD_FAILURE() << *error;
    return *users;
}

}  // namespace

TEST(ServeAccessParts, HtpasswdTakesBcryptLinesAndNamesTheLineThatIsWrong) {
    std::string error;
    const Htpasswd users = Users(&error);
    EXPECT_TRUE(users.Check("ana", "right"));
    EXPECT_FALSE(users.Check("ana", "wrong"));
    EXPECT_FALSE(users.Check("ana", "other"));  // bo's password is not ana's
    EXPECT_FALSE(users.Check("cy", "right"));
    EXPECT_TRUE(users.Known("ana", "right"));  // checked once: no bcrypt again
    EXPECT_FALSE(users.Known("bo", "other"));  // never checked
    for (const std::string &bad : std::vector<std::string>{"ana\n", "ana:plaintext\n", ":" + Hash("x") + "\n", "ana:$1$md5$hash\n"}) {
        error.clear();
        EXPECT_FALSE(Htpasswd::Parse("ok:" + Hash("y") + "\n" + bad, &error)) << bad;
        EXPECT_NE(error.find("2"), std::string::npos) << "names line 2: " << error;
    }
}

TEST(ServeAccessParts, FailuresThrottleTheirAddressAloneAndNeverWhoSignedInBefore) {
    std::string error;
    const Htpasswd users = Users(&error);
    SignIn signIn(users, std::nullopt);
    EXPECT_EQ(signIn.Check("10.0.0.1", "ana", "right"), SignIn::Result::kPassed);
    for (int i = 0; i < SignIn::kMaxFailures; ++i) {
        EXPECT_EQ(signIn.Check("10.0.0.2", "ana", "guess" + std::to_string(i)), SignIn::Result::kFailed);
    }
    EXPECT_EQ(signIn.Check("10.0.0.2", "ana", "guess"), SignIn::Result::kThrottled);
    EXPECT_EQ(signIn.Quick("10.0.0.2", "bo", "other"), SignIn::Result::kThrottled);  // no check while throttled
    EXPECT_EQ(signIn.Check("10.0.0.2", "ana", "right"), SignIn::Result::kPassed);   // passed before: still passes
    EXPECT_EQ(signIn.Check("10.0.0.3", "bo", "other"), SignIn::Result::kPassed);    // another address
    EXPECT_EQ(signIn.failures(), SignIn::kMaxFailures);
    EXPECT_GE(signIn.throttled(), 2);
}

TEST(ServeAccessParts, DeviceUsersAreRefusedWhereOthersMayReadThemAndSignInEverywhere) {
    const std::string path = "/tmp/twincam-device-users-" + std::to_string(getpid());
    std::ofstream(path) << "# recorders\nnvr:s3cret:with:colons\r\n";
    std::string error;
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(DeviceUsers::Load(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("0644"), std::string::npos) << error;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    chmod(path.c_str(), 0600);
    std::optional<DeviceUsers> users = DeviceUsers::Load(path, &error);
    unlink(path.c_str());
    ASSERT_TRUE(users) << error;
    EXPECT_TRUE(users->Check("nvr", "s3cret:with:colons"));
    EXPECT_FALSE(users->Check("nvr", "s3cret"));
    EXPECT_FALSE(users->Check("cy", "s3cret:with:colons"));
    for (const char *bad : {"ok:x\nnvr\n", "ok:x\n:pw\n", "ok:x\nnvr:\n"}) {
        EXPECT_FALSE(DeviceUsers::Parse(bad, &error)) << bad;
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }

    // Beside an htpasswd file, a device user signs in with a password and
    // with a proof of it; a proof that fails counts as any failure does.
    SignIn signIn(Users(&error), std::move(users));
    EXPECT_TRUE(signIn.HasDeviceUsers());
    EXPECT_EQ(signIn.Check("10.0.0.1", "nvr", "s3cret:with:colons"), SignIn::Result::kPassed);
    EXPECT_EQ(signIn.Check("10.0.0.1", "ana", "right"), SignIn::Result::kPassed);
    const auto proof = [](const std::string &password) { return password == "s3cret:with:colons"; };
    EXPECT_EQ(signIn.Prove("10.0.0.1", "nvr", proof), SignIn::Result::kPassed);
    EXPECT_EQ(signIn.Prove("10.0.0.1", "ana", [](const std::string &) { return true; }), SignIn::Result::kFailed)
        << "an htpasswd user has no password to prove";
    for (int i = 1; i < SignIn::kMaxFailures; ++i) {
        EXPECT_EQ(signIn.Prove("10.0.0.1", "nvr", [](const std::string &) { return false; }), SignIn::Result::kFailed);
    }
    EXPECT_EQ(signIn.Prove("10.0.0.1", "nvr", proof), SignIn::Result::kThrottled);
}

TEST(ServeAccessParts, ClientSlotsStopAtTheLimitAndComeBackWithTheirLastHolder) {
    ClientSlots slots(2);
    ClientSlot a = slots.Take();
    ClientSlot b = slots.Take();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(slots.Take());  // past the limit: an empty slot, nothing taken
    EXPECT_EQ(slots.taken(), 2);
    ClientSlot shared = a;  // a copy shares the one slot
    a.Reset();
    EXPECT_EQ(slots.taken(), 2);
    shared.Reset();
    EXPECT_EQ(slots.taken(), 1);
    EXPECT_TRUE(slots.Take());  // a temporary: given back at once
    EXPECT_EQ(slots.taken(), 1);
}
