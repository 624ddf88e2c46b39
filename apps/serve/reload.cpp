/*
 * Applies a SIGHUP. The handler only sets a flag, and Poll turns that flag into a Reload outside
 * the handler. Reload reads the options again and compares what was given, by name. Options that
 * need a restart get a warning and keep their running value in next.given, so the warning repeats
 * at each reload while they differ. Then it applies the log level, users, certificate, limits and
 * front ends, and records what was applied in running_.
 */
#include "reload.h"

#include <algorithm>
#include <csignal>
#include <set>

#include "log.h"

namespace twincam::serve {
namespace {

std::atomic<bool> g_reload{false};
// The signal handler does nothing but an atomic store; all the work waits for Poll.
extern "C" void OnReloadSignal(int) { g_reload.store(true); }

bool SameLimits(const Limits &a, const Limits &b) {
    return a.maxConnections == b.maxConnections && a.maxPerAddress == b.maxPerAddress &&
           a.maxClients == b.maxClients && a.headSeconds == b.headSeconds && a.idleSeconds == b.idleSeconds;
}

// Switching sign-in or TLS on or off, or to other certificate files,
// changes what every connection is: a restart's work.
bool WaitsForRestart(const std::string &option, const Options &running, const Options &next) {
    // One users file can replace another on reload, but turning sign-in on or off needs a restart.
    if (option == "--auth-file") return running.authFile.empty() || next.authFile.empty();
    return !Reloadable(running, option);
}

}  // namespace

bool Reloadable(const Options &options, const std::string &option) {
    static const std::set<std::string> reloadable = {"--auth-file",       "--max-clients",  "--max-connections",
                                                     "--max-per-address", "--head-timeout", "--idle-timeout",
                                                     "--log-level"};
    // An option is reloadable if it is in the fixed list or if any front end names it among its
    // own.
    if (reloadable.count(option) > 0) return true;
    for (const auto &part : options.frontEnds) {
        const std::vector<std::string> its = part->Reloadable();
        if (std::find(its.begin(), its.end(), option) != its.end()) return true;
    }
    return false;
}

std::vector<std::string> ChangedOptions(const Options &running, const Options &next) {
    std::set<std::string> names;
    // Names are gathered from both sides, so an option given only before or only now counts as
    // changed.
    for (const auto &entry : running.given) names.insert(entry.first);
    for (const auto &entry : next.given) names.insert(entry.first);
    std::vector<std::string> changed;
    for (const std::string &name : names) {
        const auto was = running.given.find(name), is = next.given.find(name);
        // Options are compared by the text given, not by their parsed values.
        if (was == running.given.end() || is == next.given.end() || was->second != is->second) changed.push_back(name);
    }
    return changed;
}

Reloader::Reloader(int argc, char **argv, Options running, Live live)
    : argc_(argc), argv_(argv), running_(std::move(running)), live_(live) {}

void Reloader::Catch() { std::signal(SIGHUP, OnReloadSignal); }

void Reloader::Poll() {
    // exchange clears the flag as it reads it, so several signals before one Poll give a single
    // reload.
    if (g_reload.exchange(false)) Reload();
}

void Reloader::Reload() {
    Options next = running_.Fresh();
    // A read error leaves everything as it was, running_ included.
    if (std::string error; !ReadOptionsAgain(argc_, argv_, &next, &error)) {
        Log(Level::kError, "SIGHUP: %s; nothing changed", error.c_str());
        return;
    }
    for (const std::string &option : ChangedOptions(running_, next)) {
        if (!WaitsForRestart(option, running_, next)) continue;
        Log(Level::kWarning, "SIGHUP: %s changed; it applies when the server starts again (systemctl restart "
            "twincam-serve)", option.c_str());
        // Still the running value: said again at the next reload, as long as it differs.
        if (const auto was = running_.given.find(option); was != running_.given.end()) {
            next.given[option] = was->second;
        } else {
            // An option not given before is dropped again, so it still counts as not given.
            next.given.erase(option);
        }
    }
    // A level that does not parse falls back to info rather than keeping the previous level.
    SetLogLevel(ParseLevel(next.logLevel).value_or(Level::kInfo));
    Users(next);
    Certificate(next);
    LimitsAndRetention(next);
    // Only given and logLevel are copied over wholesale; authFile and limits change in Users and
    // LimitsAndRetention, and only on success or on a change.
    running_.given = next.given;
    running_.logLevel = next.logLevel;
}

// The users file is read again whether or not its name changed: its lines may have.
void Reloader::Users(const Options &next) {
    // With no sign-in in use, or no file named now, the users stay; switching sign-in waits for a
    // restart.
    if (live_.signIn == nullptr || next.authFile.empty()) return;
    std::string error;
    std::optional<Htpasswd> users = Htpasswd::Load(next.authFile, &error);
    if (!users) {
        Log(Level::kError, "SIGHUP: --auth-file %s; the users in use stay", error.c_str());
        return;
    }
    // The users are replaced only after the whole file has loaded, so a bad file leaves the old
    // set in place.
    live_.signIn->SetUsers(std::move(*users));
    running_.authFile = next.authFile;
    Log(Level::kInfo, "SIGHUP: the users of %s sign in from now on", next.authFile.c_str());
}

void Reloader::Certificate(const Options &next) {
    // Reloads only when both file names are unchanged, reading the same files again; changed names
    // wait for a restart.
    if (live_.tls == nullptr || next.tlsCert != running_.tlsCert || next.tlsKey != running_.tlsKey) return;
    if (std::string error; !live_.tls->Reload(&error)) {
        Log(Level::kError, "SIGHUP: %s; the certificate in use stays", error.c_str());
    } else {
        Log(Level::kInfo, "SIGHUP: new connections get the certificate in %s", next.tlsCert.c_str());
    }
}

void Reloader::LimitsAndRetention(const Options &next) {
    if (!SameLimits(running_.limits, next.limits)) {
        live_.limits->Set(next.limits);
        // The viewer count follows maxClients when there are viewers to limit.
        if (live_.viewers != nullptr) live_.viewers->SetMost(next.limits.maxClients);
        running_.limits = next.limits;
        Log(Level::kInfo, "SIGHUP: new limits from now on: %d viewers, %d connections, %d from one address, "
            "heads within %d s, idle for %d s",
            next.limits.maxClients, next.limits.maxConnections, next.limits.maxPerAddress, next.limits.headSeconds,
            next.limits.idleSeconds);
    }
    // The front ends get the new options at every reload, whether or not anything of theirs
    // changed.
    if (live_.frontEnds) live_.frontEnds(next);
}

}  // namespace twincam::serve
