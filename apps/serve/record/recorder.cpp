/*
 * Records every channel through one RecorderTrack each. Start checks the GStreamer elements,
 * readies each camera's folder, attaches a track per channel, rebuilds the recordings index, then
 * starts the motion follower (on motion only) and the once-a-second housekeeper. Housekeep gathers
 * each track's failure state and open files, then runs retention on the limits that SetRetention
 * and Reload swap under retentionMutex_. Stop ends the event queue, the follower thread and the
 * housekeeper before the tracks, so nothing feeds a track while it closes its files.
 */
#include "recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "gst_frames.h"
#include "log.h"
#include "record_options.h"
#include "retention.h"

namespace twincam::serve {
namespace {

namespace fs = std::filesystem;

std::vector<int> Ids(Channels &channels) {
    std::vector<int> ids;
    for (Channel *c : channels.all()) ids.push_back(c->id());
    return ids;
}

// A camera's folder, made and writable, without what a crash left under a
// hidden name (it never had a whole fragment); "" or why not.
std::string ReadyFolder(const std::string &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || access(folder.c_str(), W_OK) != 0) {
        return "--record: cannot write " + folder + ": " + (ec ? ec.message() : std::strerror(errno));
    }
    for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        // Only hidden ".mp4" files go; a removal that fails leaves the file in ec and does not
        // fail the folder.
        if (name.size() > 1 && name[0] == '.' && e.path().extension() == ".mp4") fs::remove(e.path(), ec);
    }
    return "";
}

}  // namespace

Recorder::Recorder(Channels &channels, Settings settings)
    : channels_(channels),
      settings_(std::move(settings)),
      retention_{settings_.maxAgeSeconds, settings_.maxBytes},
      own_(settings_.recordings == nullptr ? std::make_unique<Recordings>(settings_.dir, Ids(channels)) : nullptr),
      recordings_(settings_.recordings != nullptr ? *settings_.recordings : *own_) {}

void Recorder::SetRetention(double maxAgeSeconds, long long maxBytes) {
    std::lock_guard<std::mutex> lock(retentionMutex_);
    retention_ = {maxAgeSeconds, maxBytes};
}

void Recorder::Reload(const FrontEndOptions &next) {
    const auto *options = dynamic_cast<const RecordOptions *>(&next);
    if (options == nullptr || options->dir != settings_.dir) return;  // another folder waits for a restart
    {
        std::lock_guard<std::mutex> lock(retentionMutex_);
        // Unchanged limits return here, so a SIGHUP that changes nothing logs nothing; the lock is
        // released before SetRetention takes it again.
        if (retention_.maxAgeSeconds == options->maxAgeSeconds && retention_.maxBytes == options->maxBytes) return;
    }
    SetRetention(options->maxAgeSeconds, options->maxBytes);
    Log(Level::kInfo, "SIGHUP: recordings are kept for %s and up to %s from now on", AgeText(options->maxAgeSeconds).c_str(),
        BytesText(options->maxBytes).c_str());
}

Recorder::~Recorder() { Stop(); }

bool Recorder::Start(std::string *error) {
    common::InitGStreamer();
    *error = common::CheckH264Pipeline({"appsrc", "appsink", "h264parse", "mp4mux", "splitmuxsink"}, settings_.encoder);
    if (!error->empty()) {
        *error = "--record: " + *error;
        return false;
    }
    for (Channel *channel : channels_.all()) {
        if (channel->h264() == nullptr) {
            *error = "--record: this build has no H.264";
            return false;
        }
        const std::string folder = recordings_.Folder(channel->id());
        // A failure returns with earlier tracks already attached; the destructor's Stop ends them.
        if (*error = ReadyFolder(folder); !error->empty()) return false;
        auto track =
            std::make_unique<RecorderTrack>(channel, folder, settings_.segmentSeconds, settings_.events, &recordings_);
        if (settings_.onMotion) {
            track->RecordOnMotion(settings_.preSeconds, settings_.postSeconds, settings_.preBytes);
        }
        track->Attach();
        // figures_ is declared after tracks_, so these attachments are destroyed before the tracks
        // whose raw pointers they hold.
        figures_.push_back(channel->AttachFigures<RecorderFigures>([t = track.get()] { return t->Figures(); }));
        tracks_.push_back(std::move(track));
    }
    recordings_.Rebuild();  // what earlier runs left, to its last whole fragment
    if (settings_.onMotion && settings_.events != nullptr) {
        motion_ = settings_.events->Subscribe("recorder", 64);
        follower_ = std::thread([this] { FollowMotion(); });
    }
    housekeeper_.Start(std::chrono::seconds(1), [this] { Housekeep(); });
    return true;
}

void Recorder::Housekeep() {
    bool spaceShort = false;
    std::set<std::string> writing;
    for (auto &t : tracks_) {
        // Check is called before the ||, so every track is checked even once one reports the disk
        // short of space.
        spaceShort = t->Check() || spaceShort;
        t->Writing(&writing);
    }
    RetentionLimits limits;
    {
        std::lock_guard<std::mutex> lock(retentionMutex_);
        limits = retention_;
    }
    std::map<int, long long> held =
        Retain(recordings_, limits, writing, spaceShort, [this](int camera) {
            for (auto &t : tracks_) {
                if (t->channel()->id() == camera) t->Deleted();
            }
        });
    // operator[] gives 0 for a camera with nothing held.
    for (auto &t : tracks_) t->Held(held[t->channel()->id()]);
}

void Recorder::FollowMotion() {
    Event event;
    while (!stopped_) {
        // The 500 ms wait lets the loop see stopped_ at least twice a second.
        if (!motion_->Next(std::chrono::milliseconds(500), &event)) continue;
        if (event.kind != EventKind::kMotionStart && event.kind != EventKind::kMotionEnd) continue;
        // The stereo channel moves with either camera.
        for (auto &t : tracks_) {
            // A stereo track is fed both cameras' events; it keeps one moving entry per camera, so
            // it records while either moves.
            if (t->channel()->id() == event.channel || t->channel()->id() == kStereoId) t->Motion(event);
        }
    }
}

void Recorder::Stop() {
    // exchange makes Stop run once; the destructor calls it again.
    if (stopped_.exchange(true)) return;
    if (motion_ != nullptr) motion_->End();
    if (follower_.joinable()) follower_.join();
    housekeeper_.Stop();
    // Every track's files are closed side by side: each ends its stream first.
    for (auto &t : tracks_) t->End();
    // Each track then waits up to 5 s for every ending run's end of stream.
    for (auto &t : tracks_) t->Stop();
}

std::string RecorderMissing() { return ""; }

std::unique_ptr<RecorderService> StartRecorder(Channels &channels, RecorderService::Settings settings,
                                               std::string *error) {
    auto recorder = std::make_unique<Recorder>(channels, std::move(settings));
    // A failed start destroys the recorder here, whose destructor stops whatever tracks it
    // attached.
    if (!recorder->Start(error)) return nullptr;
    return recorder;
}

}  // namespace twincam::serve
