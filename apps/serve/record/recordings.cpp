#include "recordings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "channels.h"

namespace twincam::serve {
namespace {

namespace fs = std::filesystem;
using common::WallClock;

constexpr char kNameFormat[] = "%04d-%02d-%02dT%02d-%02d-%02d.%03dZ.mp4";
// Each name the format gives for a four-digit year has this length, so ParseName rejects other
// lengths before scanning.
constexpr size_t kNameLength = 28;  // 2026-12-09T18-40-00.123Z.mp4

}  // namespace

std::string Recordings::Name(WallClock::time_point start) {
    // The milliseconds split into seconds and a remainder: 1700000000123 ms gives 1700000000 s and
    // 123 ms.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    // struct tm counts years from 1900 and months from 0, so both are shifted for the name.
    std::snprintf(name, sizeof name, kNameFormat, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return name;
}

bool Recordings::ParseName(std::string_view name, WallClock::time_point *start) {
    std::tm utc{};
    int ms = 0;
    // Checked first, so sscanf cannot accept a longer or shorter text that begins the same way.
    if (name.size() != kNameLength) return false;
    const std::string text(name);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3dZ.mp4", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7) {
        return false;
    }
    // Undoes the shift Name applies, since timegm expects struct tm's offsets.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, matching gmtime_r in Name; out-of-range fields such as month
    // 13 are normalised, and the round trip below then rejects them.
    const std::time_t seconds = timegm(&utc);
    *start = WallClock::time_point(std::chrono::seconds(seconds) + std::chrono::milliseconds(ms));
    // Only the name this server would give that moment: nothing else is opened.
    return Name(*start) == text;
}

std::string Recordings::Folder(int channel) const { return (fs::path(dir_) / ChannelName(channel)).string(); }

std::vector<Segment> Recordings::List() const {
    std::vector<Segment> segments;
    for (int camera : cameras_) {
        std::error_code ec;
        // With the error_code form, a missing or unreadable camera folder yields no entries
        // instead of throwing.
        for (const fs::directory_entry &entry : fs::directory_iterator(Folder(camera), ec)) {
            Segment s{camera, entry.path().filename().string(), entry.path().string()};
            struct stat st {};
            // Files not named as segments, and anything that is not a regular file, are skipped
            // silently.
            if (!ParseName(s.file, &s.start) || stat(s.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            s.bytes = st.st_size;
            const WallClock::time_point written{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
            // The duration is the gap from the name's start to the file's modification time,
            // clamped at zero when that time comes before the start.
            s.seconds = std::max(0.0, std::chrono::duration<double>(written - s.start).count());
            segments.push_back(std::move(s));
        }
    }
    // Sorted by start across all cameras, so callers such as retention walk it oldest first.
    std::sort(segments.begin(), segments.end(), [](const Segment &a, const Segment &b) { return a.start < b.start; });
    return segments;
}

std::string Recordings::Json() const {
    std::string json = "{\"segments\":[";
    for (const Segment &s : List()) {
        char row[256];
        // The comma is left out only for the first row, found by the text still ending in '['.
        std::snprintf(row, sizeof row,
                      "%s{\"camera\":%s,\"file\":\"%s/%s\",\"start\":\"%s\",\"duration\":%.3f,\"bytes\":%lld}",
                      json.back() == '[' ? "" : ",", ChannelJsonId(s.camera).c_str(), ChannelName(s.camera).c_str(), s.file.c_str(),
                      common::IsoUtc(s.start).c_str(), s.seconds, s.bytes);
        json += row;
    }
    return json + "]}";
}

std::optional<std::string> Recordings::Path(std::string_view rest) const {
    // The text must be a camera folder, a slash, then a file name; without a slash nothing
    // matches.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto camera = std::find_if(cameras_.begin(), cameras_.end(),
                                     [name = rest.substr(0, slash)](int id) { return ChannelName(id) == name; });
    WallClock::time_point start;
    // ParseName admits only exact segment names, which hold no slash, so the joined path is one
    // file directly in that camera's folder.
    if (camera == cameras_.end() || !ParseName(rest.substr(slash + 1), &start)) return std::nullopt;
    return (fs::path(Folder(*camera)) / std::string(rest.substr(slash + 1))).string();
}

}  // namespace twincam::serve
