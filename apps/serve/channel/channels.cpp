/*
 * Owns the camera channels keyed by id, plus a stereo channel built from cameras 0 and 1 when
 * asked for. It runs one reader thread that steps each camera in turn. Shutdown is split:
 * StopReading signals the loop and waits for it, and only after that does Stop halt encoders and
 * close cameras. Lookups by id or by path name resolve to the same channels.
 */
#include "channels.h"

#include <cstdio>
#include <utility>

#include "log.h"

namespace twincam::serve {

std::optional<int> CameraId(std::string_view digits) {
    // At most three digits keeps stoi within int range, so it cannot throw here; "01" still parses
    // as 1.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoi(std::string(digits));
}

Channels::Channels(const std::vector<int> &cameras, const Channel::Settings &settings,
                   const std::optional<StereoSettings> &stereo) {
    for (int id : cameras) channels_.emplace(id, std::make_unique<Channel>(id, settings));
    // Cameras 0 and 1 must both be served; otherwise the stereo settings are ignored and no stereo
    // channel exists.
    if (stereo && Find(0) != nullptr && Find(1) != nullptr) {
        stereo_ = std::make_unique<Channel>(stereo->layout, std::array<Channel *, 2>{Find(0), Find(1)}, stereo->channel);
    }
}

void Channels::Start() {
    for (auto &[id, channel] : channels_) channel->Start();
    if (stereo_ != nullptr) stereo_->Start();
}

void Channels::StartReader() {
    reader_ = std::thread([this] {
        while (!stop_.load()) {
            bool delivering = false;
            // Each Step returns when its camera next wants stepping; the loop sleeps until the
            // earliest of these, never more than 100 ms ahead.
            Clock::time_point wanted = Clock::now() + std::chrono::milliseconds(100);  // stop is looked at this often
            for (auto &[id, channel] : channels_) {
                if (stop_.load()) break;
                wanted = std::min(wanted, channel->Step());
                delivering = delivering || channel->up();
            }
            // A camera that delivers paces the loop itself; none does: sleep, not spin.
            if (!delivering) std::this_thread::sleep_until(wanted);
        }
        // StopReading polls this flag rather than joining, so it can give up once its patience
        // runs out.
        finished_.store(true);
    });
}

bool Channels::StopReading(Clock::duration patience) {
    stop_.store(true);
    if (!reader_.joinable()) return true;
    const Clock::time_point deadline = Clock::now() + patience;
    while (!finished_.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished_.load()) return false;
    reader_.join();
    return true;
}

bool Channels::Stop() {
    // Only the first call does the work; later calls return true.
    if (std::exchange(stopped_, true)) return true;
    bool closed = true;
    // The stereo channel is stopped first, since it is fed from the cameras' sources.
    if (stereo_ != nullptr) stereo_->Stop();
    for (auto &[id, channel] : channels_) channel->Stop();
    for (auto &[id, channel] : channels_) {
        if (!channel->Close()) {
            Log(Level::kError, "closing camera %d failed", id);
            closed = false;
        }
    }
    return closed;
}

Channel *Channels::Find(int id) {
    if (id == kStereoId) return stereo_.get();
    const auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
}

Channel *Channels::Find(std::string_view name) {
    // "cam1" as RTSP and the recordings name it, or "1".
    if (name == "stereo") return stereo_.get();
    if (name.substr(0, 3) == "cam") name.remove_prefix(3);
    const std::optional<int> id = CameraId(name);
    // Id 2 belongs to the stereo channel and is reachable only as "stereo", so "cam2" and "2" give
    // nullptr; "cam1" becomes "1", then 1, then Find(1).
    return id && *id != kStereoId ? Find(*id) : nullptr;
}

std::vector<Channel *> Channels::all() {
    std::vector<Channel *> all;
    for (auto &[id, channel] : channels_) all.push_back(channel.get());
    if (stereo_ != nullptr) all.push_back(stereo_.get());
    return all;
}

int Channels::Stuck(Clock::duration limit, Clock::duration *stuckFor) {
    const Clock::time_point now = Clock::now();
    for (auto &[id, channel] : channels_) {
        *stuckFor = channel->StuckFor(now);
        // The first camera over the limit is returned. When none is, *stuckFor holds the last
        // camera's figure, or stays untouched with no cameras, and -1 is returned.
        if (*stuckFor > limit) return id;
    }
    return -1;
}

}  // namespace twincam::serve
