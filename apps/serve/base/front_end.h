// A front end: a protocol the server speaks or a job it does (front_ends.h
// has them all). Each attaches to the channels it serves through their
// methods, holding what it attached until it stops, and is stopped before
// they are.
#ifndef TWINCAM_SERVE_FRONT_END_H
#define TWINCAM_SERVE_FRONT_END_H

namespace twincam::serve {

struct Served;  // http/router.h: what the HTTP side serves, its routes among it

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // Ends its clients and detaches from the channels; the reader may go on.
    virtual void Stop() = 0;
    // What the log calls it.
    virtual const char *name() const = 0;
    // Adds the HTTP paths it answers to served.routes; none by default.
    virtual void AddRoutes(Served &served) { (void)served; }
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FRONT_END_H
