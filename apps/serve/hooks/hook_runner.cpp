/*
 * Runs hook commands on the runner's own thread. Each round waits up to kPoll for an event, lines
 * up the matching hooks, reaps ended or overdue children, and launches waiting ones while fewer
 * than kRunning run. waiting_ and running_ are touched by that thread alone until Stop has joined
 * it, and then by Stop. Children are /bin/sh processes spawned in their own process group, so a
 * kill of the negative pid reaches what they start.
 */
#include "hook_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "log.h"

extern char **environ;

namespace twincam::serve {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kStopGrace = std::chrono::seconds(1);

// 8 is the length of "TWINCAM_".
bool Ours(const char *entry) { return std::strncmp(entry, "TWINCAM_", 8) == 0; }

}  // namespace

std::vector<std::string> HookEnvironment(const Event &event, char **inherited) {
    std::vector<std::string> env;
    // Inherited TWINCAM_ entries are dropped. A hook therefore sees only this event's values,
    // never a stale TWINCAM_FILE taken from the server's own environment.
    for (char **e = inherited; e != nullptr && *e != nullptr; ++e) {
        if (!Ours(*e)) env.emplace_back(*e);
    }
    env.push_back(std::string("TWINCAM_EVENT=") + KindName(event.kind));
    if (event.channel >= 0) env.push_back("TWINCAM_CHANNEL=" + ChannelText(event.channel));
    env.push_back("TWINCAM_TIME=" + Rfc3339(event.time));
    if (!event.file.empty()) env.push_back("TWINCAM_FILE=" + event.file);
    if (event.kind == EventKind::kMotionStart || event.kind == EventKind::kMotionEnd) {
        char share[32];
        // Four decimals: a share of 0.25 gives "0.2500".
        std::snprintf(share, sizeof share, "%.4f", event.share);
        env.push_back(std::string("TWINCAM_SHARE=") + share);
    }
    if (!event.reason.empty()) env.push_back("TWINCAM_REASON=" + event.reason);
    if (!event.target.empty()) env.push_back("TWINCAM_TARGET=" + event.target);
    return env;
}

HookRunner::HookRunner(EventBus &events, std::vector<Hook> hooks, double timeoutSeconds)
    : events_(events), hooks_(std::move(hooks)),
      timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds))),
      queue_(events.Subscribe("hooks", kWaiting)) {
    // Started last, once every member, the queue included, is set.
    thread_ = std::thread([this] { Run(); });
}

void HookRunner::Run() {
    while (!stopping_.load()) {
        Event event;
        // A timed-out wait returns false, so stopping_ is rechecked and children are reaped at
        // least every kPoll.
        if (queue_->Next(kPoll, &event)) Line(event);
        Reap(false);
        while (!waiting_.empty() && running_.size() < kRunning) {
            Launch(waiting_.front());
            waiting_.pop_front();
        }
    }
}

// Lines up the event's hooks; past the line's length they are dropped, counted.
void HookRunner::Line(const Event &event) {
    for (const Hook &hook : hooks_) {
        if (hook.kind != event.kind) continue;
        // Drops are counted per hook. An event matching three hooks while the line is full counts
        // three.
        if (waiting_.size() == kWaiting) {
            events_.CountDrop("hooks");
            continue;
        }
        // Points into hooks_, which is const and never reallocates.
        waiting_.push_back({&hook, event});
    }
}

void HookRunner::Launch(const Waiting &waiting) {
    const std::vector<std::string> env = HookEnvironment(waiting.event, environ);
    std::vector<char *> envp;
    // The pointers borrow env's strings, which live until after posix_spawn.
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const char *argv[] = {"sh", "-c", waiting.hook->command.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: a timeout kills what the command started too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so the child does not inherit signals that this thread blocks.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, hence strerror(failed). A failed launch is
    // logged and the entry is gone, with no retry.
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char *const *>(argv), envp.data());
    posix_spawnattr_destroy(&attr);
    if (failed != 0) {
        LogAs(Level::kWarning, "hook spawn " + waiting.hook->command,
              "hook '" + waiting.hook->command + "' could not start: " + std::strerror(failed));
        return;
    }
    ++started_;
    running_.push_back({pid, waiting.hook->command, std::chrono::steady_clock::now() + timeout_});
}

// Collects the hooks that ended, and kills those past their time (every one when stopping).
void HookRunner::Reap(bool stopping) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
        int status = 0;
        // WNOHANG returns 0 for a child still running; when stopping, this waits.
        const pid_t ended = waitpid(it->pid, &status, stopping ? 0 : WNOHANG);
        if (ended == 0) {
            if (now >= it->deadline) {
                // The negative pid signals the whole group. The far deadline keeps it from being
                // killed and counted again until waitpid reports it.
                kill(-it->pid, SIGKILL);
                ++killed_;
                LogAs(Level::kWarning, "hook timeout " + it->command,
                      "hook '" + it->command + "' was killed: it ran past --hook-timeout");
                it->deadline = now + std::chrono::hours(24 * 365);  // reaped on a later round
            }
            ++it;
            continue;
        }
        // Only a non-zero exit is logged. A child ended by a signal, or a waitpid error, is simply
        // dropped.
        if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            LogAs(Level::kWarning, "hook failed " + it->command,
                  "hook '" + it->command + "' failed with exit status " + std::to_string(WEXITSTATUS(status)));
        }
        it = running_.erase(it);
    }
}

// The events published up to the stop (a motion's end among them) still
// start their hooks, which get a moment; what still runs then is killed.
void HookRunner::Stop() {
    // A second Stop, such as the destructor's after an explicit one, returns at once.
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    // The queue is ended, then drained without waiting, so events already published still line up
    // their hooks.
    queue_->End();
    for (Event event; queue_->Next(std::chrono::seconds(0), &event);) Line(event);
    // Only up to kRunning are launched here; the rest of the line is never run.
    while (!waiting_.empty() && running_.size() < kRunning) {
        Launch(waiting_.front());
        waiting_.pop_front();
    }
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (!running_.empty() && std::chrono::steady_clock::now() < until) {
        Reap(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever outlives the grace is killed, then reaped with blocking waits.
    for (const Running &r : running_) kill(-r.pid, SIGKILL);
    Reap(true);
}

}  // namespace twincam::serve
