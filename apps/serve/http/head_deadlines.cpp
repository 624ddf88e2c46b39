/*
 * Keeps one head deadline per connection pointer, under a single mutex. Opened and Answered arm
 * it, HeadIn disarms it, and Closed removes it. The server calls Expire periodically to shut down
 * the overdue sockets.
 */
#include "head_deadlines.h"

#include <sys/socket.h>

namespace twincam::serve {

void HeadDeadlines::SetLimit(std::chrono::seconds limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
}

void HeadDeadlines::Opened(const void *connection, int fd, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit is read when the deadline is armed, so SetLimit takes effect from the next arm
    // only.
    due_[connection] = Due{fd, true, now + limit_};
}

void HeadDeadlines::HeadIn(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = due_.find(connection); it != due_.end()) it->second.waiting = false;
}

void HeadDeadlines::Answered(const void *connection, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the fd and re-arms; an unknown connection is ignored.
    if (const auto it = due_.find(connection); it != due_.end()) it->second = Due{it->second.fd, true, now + limit_};
}

void HeadDeadlines::Closed(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.erase(connection);
}

int HeadDeadlines::Expire(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    int expired = 0;
    for (auto &[connection, due] : due_) {
        // With a 10 s limit and Opened at t=0, the first Expire at or after t=10, while waiting is
        // still true, shuts the socket.
        if (!due.waiting || now < due.by) continue;
        // Held under the lock that Closed takes: the fd is still this connection's.
        shutdown(due.fd, SHUT_RDWR);
        // Cleared, so each overdue socket is shut down and counted only once.
        due.waiting = false;
        ++expired;
    }
    return expired;
}

}  // namespace twincam::serve
