// Runs the hooks: a thread of its own takes the events from a queue of its
// own (never the frame path's), and starts each matching hook's command
// with /bin/sh -c in a process group of its own, the event in its
// environment. At most kRunning run at once; the rest wait in a bounded
// line, past which they are dropped and counted. One that outlives its
// timeout is killed, with whatever it started; one that fails is logged
// with its command and exit status.
#ifndef TWINCAM_SERVE_HOOK_RUNNER_H
#define TWINCAM_SERVE_HOOK_RUNNER_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "event_bus.h"
#include "front_end.h"

namespace twincam::serve {

struct Hook {
    EventKind kind;
    std::string command;
};

class HookRunner : public FrontEnd {
public:
    static constexpr size_t kRunning = 4;
    static constexpr size_t kWaiting = 64;

    HookRunner(EventBus &events, std::vector<Hook> hooks, double timeoutSeconds);
    ~HookRunner() override { Stop(); }
    void Stop() override;
    const char *name() const override { return "hooks"; }

    long started() const { return started_.load(); }
    long killed() const { return killed_.load(); }

private:
    struct Running {
        pid_t pid;
        std::string command;
        std::chrono::steady_clock::time_point deadline;
    };
    struct Waiting {
        const Hook *hook;
        Event event;
    };
    void Run();
    void Line(const Event &event);
    void Launch(const Waiting &waiting);
    void Reap(bool stopping);

    EventBus &events_;
    const std::vector<Hook> hooks_;
    const std::chrono::steady_clock::duration timeout_;
    std::shared_ptr<EventQueue> queue_;
    std::deque<Waiting> waiting_;   // the thread's alone
    std::vector<Running> running_;  // the thread's alone
    std::atomic<bool> stopping_{false};
    std::atomic<long> started_{0}, killed_{0};
    std::thread thread_;
};

// The environment a hook runs with: the server's, and the event's.
std::vector<std::string> HookEnvironment(const Event &event, char **inherited);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_HOOK_RUNNER_H
