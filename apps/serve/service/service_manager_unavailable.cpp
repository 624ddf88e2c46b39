// Built where libsystemd was not found: the service manager hears nothing.
#include "service_manager.h"

namespace twincam::serve {

std::unique_ptr<ServiceManager> ConnectServiceManager() { return nullptr; }

}  // namespace twincam::serve
