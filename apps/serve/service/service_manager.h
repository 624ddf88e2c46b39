// The service manager's notification socket, where this build has libsystemd.
#ifndef TWINCAM_SERVE_SERVICE_MANAGER_H
#define TWINCAM_SERVE_SERVICE_MANAGER_H

#include <chrono>
#include <memory>
#include <string>

namespace twincam::serve {

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Says state ("READY=1", "WATCHDOG=1", "STATUS=...") on the socket.
    virtual void Notify(const std::string &state) = 0;
    // The unit's watchdog period, or zero when it has none.
    virtual std::chrono::microseconds Watchdog() = 0;
};

// The manager that started this process (NOTIFY_SOCKET); nothing when none
// did or this build has no libsystemd.
std::unique_ptr<ServiceManager> ConnectServiceManager();

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_SERVICE_MANAGER_H
