// Who may come in: the htpasswd file, the sign-in throttle, the clients' slots.
#include <crypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_slots.h"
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
    SignIn signIn(users);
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
