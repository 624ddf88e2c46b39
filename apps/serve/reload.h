// SIGHUP (systemctl reload): the command line and its options file read
// again, and what can change without dropping a viewer applied at once:
// the users, the certificate and key, the limits, retention and the log
// level. Any other option changed is named as one that waits for a
// restart; options that no longer parse change nothing.
#ifndef TWINCAM_SERVE_RELOAD_H
#define TWINCAM_SERVE_RELOAD_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client_limits.h"
#include "client_slots.h"
#include "serve_options.h"
#include "sign_in.h"
#include "tls_credentials.h"

namespace twincam::serve {

class Reloader {
public:
    // What a reload may change; nullptr for what the server does not have.
    struct Live {
        LiveLimits *limits;
        ClientSlots *viewers;  // the HTTP side's, under --max-clients
        SignIn *signIn;
        TlsCredentials *tls;
        // Applies to the front ends what they take of next.
        std::function<void(const Options &next)> frontEnds;
    };
    Reloader(int argc, char **argv, Options running, Live live);

    // Catches SIGHUP from now on (the default would end the server).
    static void Catch();
    // Reloads when SIGHUP came since the last call.
    void Poll();
    void Reload();

private:
    void Users(const Options &next);
    void Certificate(const Options &next);
    void LimitsAndRetention(const Options &next);

    int argc_;
    char **argv_;
    Options running_;
    Live live_;
};

// The options given differently in next than in running; by long name.
std::vector<std::string> ChangedOptions(const Options &running, const Options &next);

// Of those, the ones a reload applies to a server running with options.
bool Reloadable(const Options &options, const std::string &option);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RELOAD_H
