#include "rtsp_connections.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "health_probe.h"

namespace twincam::serve {

using common::Clock;

namespace {

// What a connection may send before it plays (request heads and all), and
// in any one look while it plays (its RTCP reports are far less).
constexpr uint64_t kMaxHead = 32 * 1024;
// What a client may have sent by the time it is accepted: a request head or two.
constexpr int kMaxEarly = 4 * 1024;
// The TCP state of a connection its peer has closed (the kernel's, which linux/tcp.h leaves out).
constexpr uint8_t kTcpCloseWait = 8;

// Bytes the kernel has taken in on a socket (TLS included).
uint64_t Received(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_bytes_received : 0;
}

// Whether a connection just accepted is worth serving: one whose client has
// already hung up, or has sent more than any request before its first
// answer, is not (a flood's backlog would otherwise be read byte by byte).
bool Wanted(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    int pending = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == kTcpCloseWait) return false;
    return ioctl(fd, FIONREAD, &pending) != 0 || pending <= kMaxEarly;
}

// Ends a connection accepted but not yet attached: its socket is swapped for
// one that reads as closed, so its watch ends it at once without reading
// what the client sent (the real socket, closed with data unread, resets).
void Discard(int fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        shutdown(fd, SHUT_RDWR);
        return;
    }
    close(pair[1]);
    dup3(pair[0], fd, O_CLOEXEC);
    close(pair[0]);
}

// A request head that will not end, on a plain connection: 400 (its own
// thread is reading the head, so nothing else is being written).
void RefuseHead(int fd) {
    static constexpr char kRefusal[] = "RTSP/1.0 400 Request Head Too Large\r\n\r\n";
    (void)!send(fd, kRefusal, sizeof kRefusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Whether a socket's peer is the watchdog's probe.
bool IsProbeSocket(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
           IsProbe(reinterpret_cast<sockaddr *>(&peer));
}

}  // namespace

RtspConnections::~RtspConnections() {
    for (auto &[client, connection] : connections_) close(connection.fd);
}

// The watchdog's probe is let past the limits.
bool RtspConnections::Admit(GstRTSPClient *client, int fd) {
    const std::string address = gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(client));
    const bool probe = IsProbeSocket(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = perAddress_.find(address);
    const Limits limits = limits_.Get();
    const bool past = !probe && (static_cast<int>(connections_.size()) >= limits.maxConnections ||
                                 (held != perAddress_.end() && held->second >= limits.maxPerAddress));
    const int own = past || !Wanted(fd) ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        Discard(fd);
        return false;
    }
    if (!probe) ++perAddress_[address];
    Connection &added = connections_[client];
    added.address = probe ? "" : address;
    added.fd = own;
    added.idleSince = Clock::now();
    return true;
}

bool RtspConnections::MayPlay(GstRTSPClient *client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(client);
    if (it != connections_.end() && it->second.Plays()) return true;
    const auto playing = std::count_if(connections_.begin(), connections_.end(),
                                       [](const auto &c) { return c.second.Plays(); });
    return playing < limits_.Get().maxClients;
}

void RtspConnections::Playing(GstRTSPClient *client, RtspMount *mount, bool playing) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(client);
    if (it == connections_.end() || mount == nullptr) return;
    std::set<RtspMount *> &mounts = it->second.playing;
    if (playing && mounts.insert(mount).second) {
        ++mount->clients;
        mount->encoder->KeyFrame();  // a picture at once, not at the next key frame
    }
    if (!playing && mounts.erase(mount) > 0) --mount->clients;
    if (!it->second.Plays()) it->second.idleSince = Clock::now();
}

void RtspConnections::Replaying(GstRTSPClient *client, const void *replay, bool playing) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(client);
    if (it == connections_.end()) return;
    if (playing) {
        it->second.replaying.insert(replay);
    } else {
        it->second.replaying.erase(replay);
    }
    if (!it->second.Plays()) it->second.idleSince = Clock::now();
}

void RtspConnections::Closed(GstRTSPClient *client) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(client);
    if (it == connections_.end()) return;
    for (RtspMount *mount : it->second.playing) --mount->clients;
    if (!it->second.address.empty() && --perAddress_[it->second.address] <= 0) perAddress_.erase(it->second.address);
    close(it->second.fd);
    connections_.erase(it);
}

// Connections that play nothing hold a slot for nobody and are cut after a
// while (signed in or not, trickling or not); one that sends more than a
// request head could hold is answered 400 and cut. The connection's
// thread, reading the end, closes it itself.
void RtspConnections::CutIdle() {
    const Clock::time_point deadline = Clock::now() - std::chrono::seconds(limits_.Get().headSeconds);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[client, state] : connections_) {
        if (state.cut) continue;
        const uint64_t received = Received(state.fd);
        // Counted from its last look while it played: since it connected if it never has.
        const bool flood = received - state.received > kMaxHead;
        if (state.Plays()) state.received = received;
        if (!flood && !(!state.Plays() && state.idleSince < deadline)) continue;
        if (flood && !tls_) RefuseHead(state.fd);
        shutdown(state.fd, SHUT_RDWR);
        state.cut = true;
    }
}

void RtspConnections::CutAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : connections_) shutdown(entry.second.fd, SHUT_RDWR);
}

}  // namespace twincam::serve
