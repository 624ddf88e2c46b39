/*
 * Wraps libsystemd's notification calls as a ServiceManager, handed out only when NOTIFY_SOCKET is
 * set, so a process not started by a service manager gets none and says nothing.
 */
#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "service_manager.h"

namespace twincam::serve {
namespace {

class Systemd : public ServiceManager {
public:
    void Notify(const std::string &state) override { sd_notify(0, state.c_str()); }
    std::chrono::microseconds Watchdog() override {
        uint64_t usec = 0;
        // sd_watchdog_enabled returns more than zero only when a watchdog is set for this process,
        // and only then is usec taken as the period.
        return std::chrono::microseconds(sd_watchdog_enabled(0, &usec) > 0 ? usec : 0);
    }
};

}  // namespace

std::unique_ptr<ServiceManager> ConnectServiceManager() {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return nullptr;
    return std::make_unique<Systemd>();
}

}  // namespace twincam::serve
