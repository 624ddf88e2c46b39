// RTSP's connections as the server polices them: past the limits a
// connection is discarded unread as it arrives; one that plays nothing
// for too long, or sends more than any request head, is cut. Each admitted
// connection gets a duplicate of its socket that only this side uses, so
// the loop's thread can watch and cut it while the connection's own thread
// serves it: no GStreamer object is touched from here.
#ifndef TWINCAM_SERVE_RTSP_CONNECTIONS_H
#define TWINCAM_SERVE_RTSP_CONNECTIONS_H

#include <gst/rtsp-server/rtsp-server.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "client_limits.h"
#include "rtsp_mount.h"

namespace twincam::serve {

class RtspConnections {
public:
    // tls: refusals are only closed, not answered.
    RtspConnections(const LiveLimits &limits, bool tls) : limits_(limits), tls_(tls) {}
    ~RtspConnections();

    // On the loop's thread, as a connection arrives and before GStreamer
    // reads it: false when it was discarded (past the limits, hung up, or
    // flooding already).
    bool Admit(GstRTSPClient *client, int fd);
    // A connection that has not played holds no client's slot: the limit is checked as it asks to play.
    bool MayPlay(GstRTSPClient *client);
    void Playing(GstRTSPClient *client, RtspMount *mount, bool playing);
    // A replay plays or ends: it holds a client's slot as a live stream does.
    void Replaying(GstRTSPClient *client, const void *replay, bool playing);
    void Closed(GstRTSPClient *client);
    // Ten times a second, on the loop's thread.
    void CutIdle();
    // Every connection's socket is shut down, so that no read in progress holds up the stop.
    void CutAll();

private:
    struct Connection {
        std::string address;  // empty for the watchdog's probe
        int fd = -1;          // our own duplicate of its socket
        bool cut = false;     // shut down, its thread closing it
        std::set<RtspMount *> playing;
        std::set<const void *> replaying;
        bool Plays() const { return !playing.empty() || !replaying.empty(); }
        common::Clock::time_point idleSince;
        uint64_t received = 0;  // bytes from it, as the kernel counts them, at the last look while it played
    };
    const LiveLimits &limits_;
    const bool tls_;
    // Connections come on the loop's thread, their requests on the
    // connections' thread. Lock order: mutex_ before a mount's.
    std::mutex mutex_;
    std::map<GstRTSPClient *, Connection> connections_;
    std::map<std::string, int> perAddress_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_CONNECTIONS_H
