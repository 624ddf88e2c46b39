#include "notify_post.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "url_host.h"

namespace twincam::serve {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events or the deadline passes.
bool Ready(int fd, short events, Clock::time_point until) {
    // Milliseconds left, truncated; zero or less means the deadline has passed, and then poll is
    // never called.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, events, 0};
    // poll returning 1 with none of the asked events in revents, such as POLLERR or POLLHUP alone,
    // counts as not ready.
    return left > 0 && poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & events) != 0;
}

int Connect(const std::string &host, const std::string &port, Clock::time_point until, std::string *why) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        *why = "cannot resolve " + host;
        return -1;
    }
    // Only the first resolved address is tried; the socket is non-blocking so that the connect can
    // be bounded by the deadline.
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // EINPROGRESS means the connect goes on in the background; its outcome is read below through
    // SO_ERROR once the socket turns writable.
    const bool started = fd >= 0 && (connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
    freeaddrinfo(found);
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connect also makes the socket writable, so SO_ERROR, not writability, decides
    // success.
    if (!started || !Ready(fd, POLLOUT, until) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        *why = "cannot connect to " + host + ":" + port;
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool PostNotify(const std::string &url, const std::string &body, std::chrono::milliseconds deadline, std::string *why) {
    const Clock::time_point until = Clock::now() + deadline;
    std::string host, path;
    int port = 80;
    if (!SplitHttpUrl(url, &host, &port, &path)) {
        *why = "not an http:// address";
        return false;
    }
    const int fd = Connect(host, std::to_string(port), until, why);
    if (fd < 0) return false;
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/soap+xml; "
                                "charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size() && Ready(fd, POLLOUT, until)) {
        // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    char status[16] = {};
    size_t got = 0;
    // Reads only once the whole request went out; 12 bytes hold "HTTP/1.x NNN", so for "HTTP/1.1
    // 204" status[9] is '2'.
    while (sent == request.size() && got < 12 && Ready(fd, POLLIN, until)) {
        const ssize_t n = recv(fd, status + got, 12 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // status is zero-filled and larger than the 12 bytes read, so the checks never run past what
    // was received.
    if (got < 12 || std::strncmp(status, "HTTP/1.", 7) != 0 || status[9] != '2') {
        *why = sent < request.size() ? "the consumer did not take the message" : "the consumer did not answer 2xx";
        return false;
    }
    return true;
}

}  // namespace twincam::serve
