// What the end-to-end tests of twincam-serve share: the server started and
// stopped as a process, raw and multipart clients, the figures it gives, and
// the service manager's end of the notification socket.
#ifndef TWINCAM_TESTS_SERVE_SUPPORT_H
#define TWINCAM_TESTS_SERVE_SUPPORT_H

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <utility>
#include <set>
#include <sstream>
#include <thread>

#include "support/tool_support.h"

namespace serve_test {

using twincam::test::JpegStamp;
using twincam::test::Slurp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A connection from a source address of the loopback range, as from
// another machine; -1 when refused.
inline int Connect(int port, const char *from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, from, &addr.sin_addr);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return close(fd), -1;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return close(fd), -1;
    return fd;
}

// Whether the connection is open this moment, with nothing to read.
inline bool OpenNow(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Whether the server has closed the connection (within the read timeout).
inline bool ClosedByServer(int fd) {
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The status of a raw request, -1 when the connection closed without one.
inline int RawStatus(int port, const std::string &request) {
    const int fd = Connect(port);
    (void)!write(fd, request.data(), request.size());
    char reply[64] = {};
    const ssize_t n = read(fd, reply, sizeof reply - 1);
    close(fd);
    return n > 12 ? std::atoi(reply + 9) : -1;
}

// A raw connection that asks for a path and reads multipart JPEG parts.
class Stream {
public:
    Stream(int port, const std::string &path, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            (void)!write(fd_, request.data(), request.size());
        }
    }
    ~Stream() { close(fd_); }

    // The status line's code.
    int Status() {
        Fill([&] { return headersDone_ || raw_.find("\r\n") != std::string::npos; });
        return status_ > 0 ? status_ : raw_.size() > 12 ? std::atoi(raw_.c_str() + 9) : -1;
    }
    // The next JPEG part, empty when none came.
    std::string Part() {
        static const std::regex length("Content-Length: (\\d+)\r\n\r\n");
        std::smatch m;
        if (!Fill([&] { return std::regex_search(body_, m, length); })) return {};
        const size_t start = static_cast<size_t>(m.position(0) + m.length(0));
        const size_t size = std::stoul(m[1].str());
        if (!Fill([&] { return body_.size() >= start + size; })) return {};
        std::string part = body_.substr(start, size);
        body_.erase(0, start + size);
        return part;
    }

private:
    // Reads until done(), taking the response's headers off and undoing the
    // chunked transfer encoding into body_.
    template <typename Done>
    bool Fill(Done done) {
        char chunk[65536];
        while (!done()) {
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            raw_.append(chunk, static_cast<size_t>(n));
            if (!headersDone_) {
                const size_t end = raw_.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                status_ = std::atoi(raw_.c_str() + 9);
                chunked_ = raw_.substr(0, end).find("chunked") != std::string::npos;
                raw_.erase(0, end + 4);
                headersDone_ = true;
            }
            while (chunked_) {
                const size_t eol = raw_.find("\r\n");
                if (eol == std::string::npos) break;
                const size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
                if (raw_.size() < eol + 2 + size + 2) break;
                body_.append(raw_, eol + 2, size);
                raw_.erase(0, eol + 2 + size + 2);
            }
            if (!chunked_) body_ += std::exchange(raw_, {});
        }
        return true;
    }
    int fd_;
    std::string raw_, body_;
    bool headersDone_ = false, chunked_ = false;
    int status_ = -1;
};

class Serve : public testing::Test {
protected:
    void SetUp() override {
        dir_ = twincam::test::ScratchDir("twincam-serve-test");
    }
    void TearDown() override {
        Stop();
        fs::remove_all(dir_);
    }

    // Starts the tool; returns its port.
    int Start(std::vector<std::string> args, bool listenAnywhere = true, const char *size = "640x480",
              const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {TWINCAM_SERVE_TOOL, "--size", size};
        if (listenAnywhere) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
        if (listenAnywhere && std::find(args.begin(), args.end(), "--rtsp") == args.end()) {
            argv.insert(argv.end(), {"--rtsp", "127.0.0.1:0"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        fs::remove(dir_ / "stdout");  // a server started before must not be taken for this one
        // A GLib or GStreamer critical is a fault: it ends the server, and the test with it.
        std::vector<std::string> environment = env;
        environment.push_back("G_DEBUG=fatal-criticals");
        pid_ = twincam::test::Spawn(argv, dir_, environment);
        static const std::regex url("http://([0-9.]+):(\\d+)/"), rtsp("rtsp://[0-9.]+:(\\d+)/");
        for (int i = 0; i < 100; ++i) {
            std::smatch m, r;
            const std::string out = Slurp(dir_ / "stdout");
            if (std::regex_search(out, m, url)) {
                host_ = m[1].str();
                rtspPort_ = std::regex_search(out, r, rtsp) ? std::stoi(r[1].str()) : -1;
                return std::stoi(m[2].str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the tool did not start: " << Slurp(dir_ / "stderr");
        return -1;
    }
    // SIGTERM, then the exit status must be 0 with nothing left behind.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        EXPECT_EQ(twincam::test::Wait(pid_), 0) << Slurp(dir_ / "stderr");
        pid_ = -1;
        const std::string err = Slurp(dir_ / "stderr");
        EXPECT_EQ(err.find("never freed"), std::string::npos) << err;
        EXPECT_EQ(err.find("-CRITICAL **"), std::string::npos) << err;
        EXPECT_NE(Slurp(dir_ / "stdout").find("twincam-serve: stopped"), std::string::npos);
    }
    long StatsFigure(httplib::Client &client, const std::string &name) {
        auto res = client.Get("/stats");
        if (!res) return -1;
        std::smatch m;
        const std::regex figure("\"" + name + "\":(-?\\d+)");
        return std::regex_search(res->body, m, figure) ? std::stol(m[1].str()) : -1;
    }

    // How many cameras' /stats say this of them, e.g. "h264_running":true.
    int CamerasWith(httplib::Client &client, const std::string &figure) {
        auto res = client.Get("/stats");
        std::string body = res ? res->body : "";
        int n = 0;
        for (size_t at = body.find(figure); at != std::string::npos; at = body.find(figure, at + 1)) ++n;
        return n;
    }
    // Waits up to seconds for CamerasWith(figure) to be n.
    bool AwaitCameras(httplib::Client &client, const std::string &figure, int n, int seconds = 5) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (CamerasWith(client, figure) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string RtspUrl(int camera) const {
        return "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/cam" + std::to_string(camera);
    }

    fs::path dir_;
    pid_t pid_ = -1;
    std::string host_;
    int rtspPort_ = -1;
};

// The figure of a metric's sample, -1 when it is not there.
inline double Metric(httplib::Client &client, const std::string &sample) {
    auto res = client.Get("/metrics");
    const size_t at = res ? res->body.find("\n" + sample + " ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stod(res->body.substr(at + sample.size() + 2));
}

inline size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The service manager's end of the notification socket: what the server
// says, with the time since it said READY=1.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        timeval timeout{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { close(fd_); }
    std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }

    // What it says until `after` past READY=1 (20 s at most).
    std::vector<std::pair<std::string, double>> Listen(std::chrono::seconds after) {
        std::vector<std::pair<std::string, double>> said;
        Clock::time_point ready{};
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(20) && (ready == Clock::time_point{} || Clock::now() - ready < after)) {
            char message[512];
            const ssize_t n = recv(fd_, message, sizeof message, 0);
            if (n <= 0) continue;
            const std::string text(message, static_cast<size_t>(n));
            if (text.rfind("READY=1", 0) == 0) ready = Clock::now();
            said.emplace_back(text, std::chrono::duration<double>(Clock::now() - ready).count());
        }
        return said;
    }
    static std::vector<double> Pings(const std::vector<std::pair<std::string, double>> &said) {
        std::vector<double> pings;
        for (const auto &[text, at] : said) {
            if (text == "WATCHDOG=1") pings.push_back(at);
        }
        return pings;
    }
    // Whether STOPPING=1 came among what is left.
    bool SaidStopping() {
        char message[64];
        bool stopping = false;
        for (ssize_t n; (n = recv(fd_, message, sizeof message, 0)) > 0;) stopping |= std::string(message, static_cast<size_t>(n)) == "STOPPING=1";
        return stopping;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

}  // namespace serve_test

#endif  // TWINCAM_TESTS_SERVE_SUPPORT_H
