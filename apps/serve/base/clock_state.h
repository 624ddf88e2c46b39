// Whether the board's real-time clock can be trusted: capture times, the
// sender reports' wall clock, recordings' names and ONVIF's time all come
// from it. The kernel knows whether an NTP client (systemd-timesyncd,
// chrony, ntpd) keeps it synchronized, and by how much it was last off.
#ifndef TWINCAM_SERVE_CLOCK_STATE_H
#define TWINCAM_SERVE_CLOCK_STATE_H

#include <optional>

namespace twincam::serve {

struct ClockState {
    bool synchronized = false;
    std::optional<double> offsetSeconds;  // the kernel's last estimate, while synchronized
};

ClockState ReadClockState();

// Says at start, and again whenever it changes, whether the clock is
// synchronized: a warning while it is not. Polled from the main loop.
class ClockWatch {
public:
    void Poll();

private:
    std::optional<bool> said_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CLOCK_STATE_H
