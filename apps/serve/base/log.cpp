#include "log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace twincam::serve {

namespace {
// Kinds remembered at once; a flood of distinct lines cannot grow the table past it.
constexpr size_t kKinds = 256;
}  // namespace

bool LogLimit::Admit(const std::string &kind, const std::string &line, Clock::time_point now) {
    if (kinds_.size() >= kKinds && kinds_.count(kind) == 0) Forget(now);
    Kind &k = kinds_.try_emplace(kind, Kind{now, now, 0, 0, {}}).first->second;
    if (now - k.seen >= kWindow) {
        k.written = 0;  // quiet for a minute: a fresh start
        k.since = now;
    } else if (now - k.since >= kWindow && k.held == 0) {
        k.written = 0;  // within its burst for a whole minute: a fresh minute
        k.since = now;
    }
    // Held back, it stays held back while it keeps coming: Flush says its count once a minute.
    k.seen = now;
    if (k.written < kBurst) {
        ++k.written;
        return true;
    }
    ++k.held;
    ++suppressed_;
    k.last = line;
    return false;
}

std::vector<std::pair<std::string, long>> LogLimit::Flush(Clock::time_point now, bool everything) {
    std::vector<std::pair<std::string, long>> said;
    for (auto &entry : kinds_) {
        Kind &k = entry.second;
        if (k.held == 0 || (!everything && now - k.since < kWindow)) continue;
        said.emplace_back(k.last, k.held);
        k.held = 0;
        k.since = now;
    }
    return said;
}

// Kinds quiet for a minute go; if none is, the table starts afresh (counts already said stay counted).
void LogLimit::Forget(Clock::time_point now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        it = it->second.held == 0 && now - it->second.seen >= kWindow ? kinds_.erase(it) : std::next(it);
    }
    if (kinds_.size() >= kKinds) kinds_.clear();
}

namespace {

std::mutex g_mutex;
LogLimit g_limit;
std::atomic<Level> g_least{Level::kInfo};

// Written under g_mutex, so that lines from several threads never interleave.
void Write(Level level, const std::string &text) {
    static const bool journal = StderrIsJournal();
    std::fprintf(stderr, "%s\n", LogLine(level, text, journal).c_str());
}

}  // namespace

std::string LogLine(Level level, const std::string &text, bool journal, common::WallClock::time_point at) {
    const char *word = level == Level::kError     ? "error: "
                       : level == Level::kWarning ? "warning: "
                       : level == Level::kDebug   ? "debug: "
                                                  : "";
    const std::string line = std::string("twincam-serve: ") + word + text;
    // The journal keeps each line's time itself; a terminal or a file needs it in the line.
    return journal ? "<" + std::to_string(static_cast<int>(level)) + ">" + line : common::IsoUtc(at, 3) + " " + line;
}

bool StderrIsJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st{};
    unsigned long long device = 0, inode = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2 || fstat(2, &st) != 0) return false;
    return st.st_dev == device && st.st_ino == inode;
}

void SetLogLevel(Level least) { g_least.store(least); }

std::optional<Level> ParseLevel(const std::string &name) {
    for (const auto &[word, level] : {std::pair{"error", Level::kError}, std::pair{"warning", Level::kWarning},
                                      std::pair{"info", Level::kInfo}, std::pair{"debug", Level::kDebug}}) {
        if (name == word) return level;
    }
    return std::nullopt;
}

void LogAs(Level level, const std::string &kind, const std::string &line) {
    if (static_cast<int>(level) > static_cast<int>(g_least.load())) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_limit.Admit(kind, line, LogLimit::Clock::now())) Write(level, line);
}

void Log(Level level, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogAs(level, format, text);
}

void FlushLog(bool everything) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &[last, held] : g_limit.Flush(LogLimit::Clock::now(), everything)) {
        char text[400];
        std::snprintf(text, sizeof text, "%ld more lines like this one held back in the last minute: %.300s", held,
                      last.c_str());
        Write(Level::kWarning, text);
    }
}

long LogSuppressed() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_limit.suppressed();
}

}  // namespace twincam::serve
