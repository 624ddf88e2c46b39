/*
 * Reads the kernel's clock discipline state with adjtimex and logs when synchronization is gained
 * or lost.
 */
#include "clock_state.h"

#include <sys/timex.h>

#include "log.h"

namespace twincam::serve {

ClockState ReadClockState() {
    timex tx{};  // modes 0: read only, which needs no privilege
    const int state = adjtimex(&tx);
    ClockState clock;
    clock.synchronized = state >= 0 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    // tx.offset is in nanoseconds with STA_NANO and in microseconds without it: 2500 without the
    // flag is 0.0025 s.
    if (clock.synchronized) clock.offsetSeconds = static_cast<double>(tx.offset) / ((tx.status & STA_NANO) ? 1e9 : 1e6);
    return clock;
}

void ClockWatch::Poll() {
    const bool synchronized = ReadClockState().synchronized;
    // said_ starts empty, so the first poll always logs.
    if (said_ == synchronized) return;
    if (synchronized) {
        Log(Level::kInfo, "the system clock is synchronized (NTP): capture times are UTC");
    } else {
        Log(Level::kWarning, "the system clock is not synchronized: capture times, recordings' names and ONVIF's "
            "time may be off; run an NTP client (systemd-timesyncd or chrony)");
    }
    said_ = synchronized;
}

}  // namespace twincam::serve
