/*
 * Tells the service manager, where there is one, that the server is ready, each channel's state
 * and that it is stopping, and pings its watchdog while the server is healthy. Ready sends READY
 * with the first status and starts a ticker; each Tick resends the status only when it changed,
 * and pings once pingAt_ is reached and Healthy agrees. Stopping stops the ticker before STOPPING
 * is sent, so no tick runs after it, and it acts once whether called directly or from the
 * destructor.
 */
#include "service_notify.h"

#include <utility>

#include "log.h"

namespace twincam::serve {

ServiceNotifier::ServiceNotifier(Channels &channels, Clock::duration stuckLimit, std::vector<Probe> probes)
    : channels_(channels), stuckLimit_(stuckLimit), probes_(std::move(probes)), manager_(ConnectServiceManager()) {}

std::string ServiceNotifier::Status() {
    std::string status = "STATUS=";
    for (Channel *channel : channels_.all()) {
        // The first title follows "STATUS=" directly and each later one comes after a comma, e.g.
        // "STATUS=A delivering, B reconnecting".
        status += (status.back() == '=' ? "" : ", ") + ChannelTitle(channel->id()) +
                  (channel->up() ? " delivering" : " reconnecting");
    }
    return status;
}

void ServiceNotifier::Ready() {
    if (manager_ == nullptr) return;
    said_ = Status();
    manager_->Notify("READY=1\n" + said_);
    ready_ = true;
    // The state once a second (a change shows within one), and the pings.
    const Clock::duration every = manager_->Watchdog() / 2;
    // Example: a watchdog of 10 s gives pings every 5 s on a 1 s tick; a watchdog of 1 s gives
    // every and tick both 500 ms; with none, the tick is 1 s and no ping is sent.
    const Clock::duration tick = every > Clock::duration::zero() ? std::min<Clock::duration>(every, std::chrono::seconds(1))
                                                                 : std::chrono::seconds(1);
    pingAt_ = Clock::now();
    ticker_.Start(tick, [this, every, tick] { Tick(every, tick); });
}

bool ServiceNotifier::Healthy() {
    Clock::duration stuckFor{};
    const int stuck = channels_.Stuck(stuckLimit_, &stuckFor);
    const Probe *silent = nullptr;
    for (const Probe &probe : probes_) {
        // Probes are asked only while no channel is stuck, and only until the first one that does
        // not answer.
        if (stuck < 0 && silent == nullptr && !probe.answers()) silent = &probe;
    }
    if (stuck >= 0 && !saidUnhealthy_) {
        Log(Level::kError, "camera %d has been inside one library call for %.1f s: no more watchdog pings, so that the service "
            "manager restarts the server",
            stuck, std::chrono::duration<double>(stuckFor).count());
    } else if (silent != nullptr && !saidUnhealthy_) {
        Log(Level::kError, "%s does not answer on its port: no watchdog ping", silent->name.c_str());
    }
    // Only the step into unhealthy is logged; a later tick that is still unhealthy stays quiet
    // until health returns.
    saidUnhealthy_ = stuck >= 0 || silent != nullptr;
    return !saidUnhealthy_;
}

void ServiceNotifier::Tick(Clock::duration every, Clock::duration tick) {
    if (const std::string status = Status(); status != said_) manager_->Notify(said_ = status);
    if (every > Clock::duration::zero() && Clock::now() >= pingAt_) {
        if (Healthy()) manager_->Notify("WATCHDOG=1");
        // Half a tick early so that tick rounding never makes a ping late: with every 5 s and tick
        // 1 s, the next ping is due 4.5 s on and is sent at the fifth tick.
        pingAt_ = Clock::now() + every - tick / 2;
    }
}

void ServiceNotifier::Stopping() {
    if (std::exchange(stopped_, true)) return;
    ticker_.Stop();
    if (ready_) manager_->Notify("STOPPING=1");
}

}  // namespace twincam::serve
