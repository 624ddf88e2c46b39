// What one client, and all of them, may hold of the server: the limits
// every front end that listens keeps, each by the one name here.
#ifndef TWINCAM_SERVE_CLIENT_LIMITS_H
#define TWINCAM_SERVE_CLIENT_LIMITS_H

namespace twincam::serve {

struct Limits {
    int maxConnections = 2048;  // open at once; more are closed on arrival
    int maxPerAddress = 32;     // open at once from one client address
    int maxClients = 16;        // watching at once: MJPEG and WebRTC together, RTSP apart; more get 503
    int headSeconds = 10;       // a request's head must be in within this
    int idleSeconds = 5;        // a connection with no traffic is closed after this
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CLIENT_LIMITS_H
