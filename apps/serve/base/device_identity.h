// Who the board is to recorders and to home automation, the same after
// every restart: a serial number and a urn:uuid endpoint reference, both
// from the machine's id.
#ifndef TWINCAM_SERVE_DEVICE_IDENTITY_H
#define TWINCAM_SERVE_DEVICE_IDENTITY_H

#include <string>

namespace twincam::serve {

struct DeviceIdentity {
    std::string serial;  // 16 hex digits
    std::string uuid;    // "urn:uuid:xxxxxxxx-xxxx-5xxx-8xxx-xxxxxxxxxxxx"
};

// From seed (the machine's id); the same seed, the same identity.
DeviceIdentity IdentityOf(const std::string &seed);
// From /etc/machine-id, else the host's name.
DeviceIdentity MachineIdentity();

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_DEVICE_IDENTITY_H
