#include "recorded_units.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "capture_sei.h"

namespace twincam::serve {
namespace {

using common::WallClock;

// How far ahead of the cursor the index is asked at a time: a gap longer than this is stepped over.
constexpr auto kLookAhead = std::chrono::minutes(2);
// The index's times are the recorder's, restamped where frames came in a
// burst: a key frame it puts just before an instant may have been captured
// just after. Fragments are read from this much earlier, and the key frame
// to start at is chosen by its SEI.
constexpr auto kIndexSlack = std::chrono::milliseconds(500);
// A key frame's SEI comes within its first bytes (after its parameter sets and the encoder's own SEI).
constexpr uint32_t kSeiWithin = 4096;

// The capture time the unit's own SEI gives (to the nanosecond, where the
// index has it to the recorder's restamping); nothing where it has none.
std::optional<WallClock::time_point> SeiCapture(const std::string &unit) {
    const auto *p = reinterpret_cast<const uint8_t *>(unit.data());
    for (size_t at = 0; at + 5 <= unit.size();) {
        const size_t size = static_cast<size_t>(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
        if (size == 0 || size > unit.size() - at - 4) break;
        if ((p[at + 4] & 0x1f) == 6) {
            std::string annexB = std::string("\0\0\0\1", 4) + unit.substr(at + 4, size);
            const auto times = common::ParseCaptureSei(reinterpret_cast<const uint8_t *>(annexB.data()), annexB.size());
            if (!times.empty()) return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(times.front().utcNs)));
        }
        if ((p[at + 4] & 0x1f) >= 1 && (p[at + 4] & 0x1f) <= 5) break;  // the SEI goes before the first slice
        at += 4 + size;
    }
    return std::nullopt;
}

}  // namespace

RecordedUnits::RecordedUnits(const Recordings &recordings, int channel, WallClock::time_point from)
    : recordings_(recordings), channel_(channel), from_(from), cursor_(from) {}

RecordedUnits::~RecordedUnits() {
    if (fd_ >= 0) close(fd_);
}

// Segments gone meanwhile (retention) or unreadable are stepped over.
bool RecordedUnits::Refill() {
    WallClock::time_point first, last;
    while (pending_.empty() && recordings_.Range(channel_, &first, &last) && cursor_ < last) {
        const auto segments = recordings_.Overlapping(channel_, cursor_, cursor_ + kLookAhead);
        if (segments.empty()) {
            cursor_ += kLookAhead;
            continue;
        }
        const auto &[path, summary] = segments.front();
        cursor_ = std::max(cursor_, summary.start + common::WallSeconds(summary.seconds));
        if (cursor_ <= summary.start) cursor_ = summary.start + std::chrono::microseconds(1);
        Mp4Fragments read;
        std::string error;
        if (!ReadFragments(path, started_ ? 0 : summary.KeyFragmentAt(from_ - kIndexSlack), &read, &error)) continue;
        if (fd_ >= 0) close(fd_);
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) continue;
        Take(summary, read);
    }
    return !pending_.empty();
}

// The first segment from the last key frame at or before from; the next
// ones after the last unit given, so that nothing comes twice.
void RecordedUnits::Take(const SegmentSummary &summary, const Mp4Fragments &read) {
    if (entry_ == nullptr || *entry_ != read.sampleEntry) entry_ = std::make_shared<const std::string>(read.sampleEntry);
    std::deque<Pending> units;
    for (const Mp4Sample &s : read.samples) {
        const auto captured = summary.start + common::WallSeconds(static_cast<double>(s.dts - read.firstDts) / read.timescale);
        if (started_ && captured <= last_) continue;
        const Pending unit{s.offset, s.size, captured, s.key};
        // A later key frame still at or before from.
        if (!started_ && s.key && captured <= from_ + kIndexSlack && KeyCaptured(unit) <= from_) units.clear();
        if (units.empty() && !s.key) continue;
        units.push_back(unit);
    }
    pending_ = std::move(units);
}

WallClock::time_point RecordedUnits::KeyCaptured(const Pending &key) const {
    std::string head(std::min(key.size, kSeiWithin), '\0');
    if (pread(fd_, head.data(), head.size(), key.offset) != static_cast<ssize_t>(head.size())) return key.captured;
    return SeiCapture(head).value_or(key.captured);
}

bool RecordedUnits::Next(RecordedUnit *unit) {
    if (pending_.empty() && !Refill()) return false;
    const Pending p = pending_.front();
    pending_.pop_front();
    unit->bytes.resize(p.size);
    if (pread(fd_, unit->bytes.data(), p.size, p.offset) != static_cast<ssize_t>(p.size)) {
        pending_.clear();  // cut short under us: the rest of that segment is not there
        return Next(unit);
    }
    unit->captured = SeiCapture(unit->bytes).value_or(p.captured);
    unit->key = p.key;
    unit->entry = entry_;
    started_ = true;
    last_ = p.captured;
    return true;
}

}  // namespace twincam::serve
