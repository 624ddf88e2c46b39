// A front end: a protocol the server speaks or a job it does (front_ends.h
// has them all). Each attaches to the channels it serves through their
// methods, holding what it attached until it stops, and is stopped before
// they are. What it adds to the server (its routes, figures, start-up
// lines, options and what a reload applies) it adds through this seam, so
// that a front end is its folder and a line of front_ends.cpp.
#ifndef TWINCAM_SERVE_FRONT_END_H
#define TWINCAM_SERVE_FRONT_END_H

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace twincam::serve {

struct Served;       // http/router.h: what the HTTP side serves, its routes among it
class Channels;      // channel/channels.h
class FigureTable;   // channel/figure_table.h
class EventBus;      // events/event_bus.h
class Recordings;    // store/recordings.h
class FrontEnd;

// What a front end may start from besides its own options.
struct FrontEndContext {
    Channels &channels;
    std::string host;     // --listen's host: where it serves, where it has a socket of its own
    std::string encoder;  // the channels' H.264 encoder fragment, at the main stream's rate
    int fps = 30, subFps = 15;
    int bitrateKbps = 0;  // the main stream's H.264 bitrate
    double reopenMaxSeconds = 5;  // the longest wait between tries of what fails
    EventBus *events = nullptr;   // the one model of events, to publish to and subscribe to
    Recordings *recordings = nullptr;  // the recorded segments and their index, where --record is given
};

// An option given that needs what this build lacks (missing: the package to
// build with, or "" where the build has it): what to do, or "".
inline std::string Unbuilt(bool given, const char *option, const std::string &missing) {
    if (!given || missing.empty()) return "";
    return std::string(option) + ": this build has no " + missing + "; build again with that installed, or start without " +
           option;
}

// What the server's own options say that a front end's depend on.
struct CommonOptions {
    std::vector<int> cameras;  // the served ones
    std::string host;          // --listen's host
    bool stereo = false;       // whether the stereo channel is served
};

// A front end before it starts: its own options on the command line (and
// so in the options file), parsed into it; its rows of figures, there
// whether it runs or not; and how it starts.
class FrontEndOptions {
public:
    virtual ~FrontEndOptions() = default;
    // Another of its kind, with the defaults (a reload parses into it).
    virtual std::shared_ptr<FrontEndOptions> Fresh() const = 0;
    // Adds its options to app.
    virtual void Add(CLI::App &app) = 0;
    // Once app is parsed: what is wrong with what was given, or "".
    virtual std::string Check(const CLI::App &app, const CommonOptions &common) {
        (void)app, (void)common;
        return "";
    }
    // What the build lacks for what was given ("--option: this build has no ..."), or "".
    virtual std::string Unbuilt(const CLI::App &app) const {
        (void)app;
        return "";
    }
    // Of its options, the ones a reload applies to it running.
    virtual std::vector<std::string> Reloadable() const { return {}; }
    // Its rows in every channel's figures.
    virtual void AddFigures(FigureTable &table) const { (void)table; }
    // The front end, or nothing where its options leave it off; nothing,
    // with *error, when it cannot start.
    virtual std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const = 0;
};

// Where the HTTP side is reached, as the lines printed at start name it.
struct Reachable {
    std::string web;  // "http(s)://HOST:PORT", HOST as a client elsewhere uses it
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // Ends its clients and detaches from the channels; the reader may go on.
    virtual void Stop() = 0;
    // What the log calls it.
    virtual const char *name() const = 0;
    // Adds the HTTP paths it answers to served.routes; none by default.
    virtual void AddRoutes(Served &served) { (void)served; }
    // Its lines among those printed at start, after the HTTP side's address.
    virtual void Announce(const Reachable &at, std::vector<std::string> *lines) const { (void)at, (void)lines; }
    // Its addresses of one channel (by its name in paths), each as
    // ", WHAT URL", for the channel's line printed at start.
    virtual std::string Addresses(const Reachable &at, const std::string &channel) const {
        (void)at, (void)channel;
        return "";
    }
    // What a reload changed of its options (another of its kind), where it can apply it running.
    virtual void Reload(const FrontEndOptions &next) { (void)next; }
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRONT_END_H
