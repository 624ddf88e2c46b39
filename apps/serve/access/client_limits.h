// What one client, and all of them, may hold of the server: the limits
// every front end that listens keeps, each by the one name here.
#ifndef TWINCAM_SERVE_CLIENT_LIMITS_H
#define TWINCAM_SERVE_CLIENT_LIMITS_H

#include <atomic>

namespace twincam::serve {

// The most --max-connections may be.
constexpr int kMostConnections = 100000;

struct Limits {
    int maxConnections = 2048;  // open at once; more are closed on arrival
    int maxPerAddress = 32;     // open at once from one client address
    int maxClients = 16;        // watching at once: MJPEG and WebRTC together, RTSP apart; more get 503
    int headSeconds = 10;       // a request's head must be in within this
    int idleSeconds = 5;        // a connection with no traffic is closed after this
};

// The limits in force, which a reload (SIGHUP) may change while the front
// ends serve: each check reads the newest.
class LiveLimits {
public:
    explicit LiveLimits(const Limits &limits) { Set(limits); }
    void Set(const Limits &limits) {
        maxConnections_ = limits.maxConnections;
        maxPerAddress_ = limits.maxPerAddress;
        maxClients_ = limits.maxClients;
        headSeconds_ = limits.headSeconds;
        idleSeconds_ = limits.idleSeconds;
    }
    Limits Get() const { return {maxConnections_, maxPerAddress_, maxClients_, headSeconds_, idleSeconds_}; }

private:
    std::atomic<int> maxConnections_, maxPerAddress_, maxClients_, headSeconds_, idleSeconds_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CLIENT_LIMITS_H
