// A front end: a protocol the server speaks or a job it does (front_ends.h
// has them all). Each attaches to the channels it serves through their
// methods, holding what it attached until it stops, and is stopped before
// they are.
#ifndef TWINCAM_SERVE_FRONT_END_H
#define TWINCAM_SERVE_FRONT_END_H

#include <string>
#include <vector>

namespace twincam::serve {

struct Served;  // http/router.h: what the HTTP side serves, its routes among it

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
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRONT_END_H
