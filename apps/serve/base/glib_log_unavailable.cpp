// Built without GLib: there are no GLib messages to route.
#include "log.h"

namespace twincam::serve {

void RouteGLibMessages() {}

}  // namespace twincam::serve
