/*
 * Decides sign-ins and throttles the addresses that fail. Quick answers what needs no bcrypt: a
 * cached or device password, or a throttled address. Otherwise Check, CheckLater and Prove reach a
 * verdict through Right or the caller's proof and pass it to Checked, which counts failures per
 * address in addresses_. CheckLater's bcrypts run on the checker thread, which the destructor
 * stops once the queue is drained.
 */
#include "sign_in.h"

#include <cstdio>

#include "log.h"

namespace twincam::serve {
namespace {
// Addresses remembered at once; past it the oldest windows go first.
constexpr size_t kMaxAddresses = 4096;
}  // namespace

SignIn::SignIn(std::optional<Htpasswd> users, std::optional<DeviceUsers> deviceUsers)
    : users_(users ? std::make_shared<const Htpasswd>(std::move(*users)) : nullptr),
      deviceUsers_(std::move(deviceUsers)),
      checker_([this] { Run(); }) {}

void SignIn::SetUsers(Htpasswd users) {
    // Built outside the lock. A check already holding the old users keeps them alive through its
    // own shared_ptr, and the new object starts with an empty cache of verified passwords.
    auto fresh = std::make_shared<const Htpasswd>(std::move(users));
    std::lock_guard<std::mutex> lock(usersMutex_);
    users_ = std::move(fresh);
}

std::shared_ptr<const Htpasswd> SignIn::Users() const {
    std::lock_guard<std::mutex> lock(usersMutex_);
    return users_;
}

SignIn::~SignIn() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    checker_.join();
}

bool SignIn::Throttled(const std::string &address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(addressesMutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return false;
    // A window past its minute is dropped here, so the address starts clean.
    if (now - it->second.windowStart >= kWindow) {
        addresses_.erase(it);
        return false;
    }
    return it->second.failures >= kMaxFailures;
}

// A device user's password is compared at once; a bcrypt hash takes its time.
bool SignIn::Right(const std::string &user, const std::string &password) const {
    if (deviceUsers_ && deviceUsers_->Check(user, password)) return true;
    const std::shared_ptr<const Htpasswd> users = Users();
    return users != nullptr && users->Check(user, password);
}

SignIn::Result SignIn::Quick(const std::string &address, const std::string &user, const std::string &password) {
    const std::shared_ptr<const Htpasswd> users = Users();
    // A matching cached or device password passes even from a throttled address, which is why this
    // test comes before Throttled.
    if ((users != nullptr && users->Known(user, password)) || (deviceUsers_ && deviceUsers_->Check(user, password))) {
        return Result::kPassed;
    }
    if (!Throttled(address, Clock::now())) return Result::kFailed;
    ++throttled_;
    return Result::kThrottled;
}

// A check's outcome, counted against the address when it failed.
SignIn::Result SignIn::Checked(const std::string &address, bool right) {
    if (right) return Result::kPassed;
    ++failures_;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(addressesMutex_);
    // Only a new address can grow the table, so at kMaxAddresses the entry whose window started
    // first is found by a scan and erased.
    if (addresses_.size() >= kMaxAddresses && addresses_.count(address) == 0) {
        auto oldest = addresses_.begin();
        for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
            if (it->second.windowStart < oldest->second.windowStart) oldest = it;
        }
        addresses_.erase(oldest);
    }
    Address &seen = addresses_[address];
    // A fresh entry (failures 0) or an expired window starts over from now.
    if (seen.failures == 0 || now - seen.windowStart >= kWindow) seen = Address{now, 0};
    // Equality logs once per window, even though queued checks may push failures past it. With the
    // first failure at 0 s and the tenth at 45 s, the message says 15 s.
    if (++seen.failures == kMaxFailures) {
        Log(Level::kWarning, "%d failed sign-ins from %s within a minute: refusing it until %lld s "
            "from now",
            kMaxFailures, address.c_str(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(seen.windowStart + kWindow - now).count()));
    }
    return Result::kFailed;
}

SignIn::Result SignIn::Check(const std::string &address, const std::string &user, const std::string &password) {
    const Result quick = Quick(address, user, password);
    return quick != Result::kFailed ? quick : Checked(address, Right(user, password));
}

SignIn::Result SignIn::Prove(const std::string &address, const std::string &user,
                             const std::function<bool(const std::string &password)> &proof) {
    if (Throttled(address, Clock::now())) {
        ++throttled_;
        return Result::kThrottled;
    }
    const std::string *password = deviceUsers_ ? deviceUsers_->Password(user) : nullptr;
    static const std::string kNobody = "\x01no such user";
    // For a user not in the file, proof still runs on a fixed string, so the time taken does not
    // tell whether the user exists; password != nullptr keeps that case from passing.
    const bool holds = proof(password != nullptr ? *password : kNobody);
    return Checked(address, holds && password != nullptr);
}

void SignIn::CheckLater(const std::string &address, std::string user, std::string password,
                        std::function<void(Result)> done) {
    if (const Result quick = Quick(address, user, password); quick != Result::kFailed) return done(quick);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Past kMaxWaiting queued checks, or once the destructor has begun, the caller gets kBusy
        // at once.
        if (queue_.size() < kMaxWaiting && !stopping_) {
            queue_.push_back([this, address, user = std::move(user), password = std::move(password), done] {
                done(Checked(address, Right(user, password)));
            });
            wake_.notify_one();
            return;
        }
    }
    done(Result::kBusy);
}

// The checker: one password check at a time, in the order they came.
void SignIn::Run() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The queue is empty here only when stopping, so every queued check runs, and calls done,
        // before the thread ends.
        if (queue_.empty()) return;
        std::function<void()> check = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released during the check so CheckLater can keep queueing while a bcrypt
        // runs.
        lock.unlock();
        check();
        lock.lock();
    }
}

}  // namespace twincam::serve
