// The pushes of every target, each on its own (a push that fails or waits
// on the network never holds another), their figures attached per camera.
#include "push_service.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gst_frames.h"
#include "log.h"
#include "pusher.h"

namespace twincam::serve {
namespace {

// How long Stop waits, in total, for every pusher to close.
constexpr std::chrono::seconds kCloseLimit{2};

// The elements a scheme needs beyond the parser, and where they come from.
std::string MissingFor(const PushTarget &target) {
    const PushTarget::Scheme scheme = target.scheme;
    struct Need {
        const char *element, *package;
    };
    std::vector<Need> needs = {{"appsrc", "gstreamer1.0-plugins-base"}, {"h264parse", "gstreamer1.0-plugins-bad"}};
    if (scheme == PushTarget::Scheme::kRtsp) {
        // RTSP needs appsink when Pusher::ByFfmpeg chooses that route, and rtspclientsink
        // otherwise.
        needs.push_back(Pusher::ByFfmpeg(target) ? Need{"appsink", "gstreamer1.0-plugins-base"}
                                                 : Need{"rtspclientsink", "gstreamer1.0-rtsp"});
    }
    if (scheme == PushTarget::Scheme::kRtmp) {
        needs.insert(needs.end(), {{"flvmux", "gstreamer1.0-plugins-good"}, {"rtmp2sink", "gstreamer1.0-plugins-bad"}});
    }
    if (scheme == PushTarget::Scheme::kSrt) {
        needs.insert(needs.end(), {{"mpegtsmux", "gstreamer1.0-plugins-bad"}, {"srtsink", "gstreamer1.0-plugins-bad"}});
    }
    for (const Need &need : needs) {
        GstElementFactory *factory = gst_element_factory_find(need.element);
        if (factory == nullptr) return std::string("GStreamer's ") + need.element + " is not installed (" + need.package + ")";
        // The found factory holds a reference that must be released.
        gst_object_unref(factory);
    }
    return "";
}

class GstPushService : public PushService {
public:
    GstPushService(Channels &channels, Settings settings) : channels_(channels), settings_(std::move(settings)) {}
    ~GstPushService() override { Stop(); }

    void Announce(const Reachable &, std::vector<std::string> *lines) const override {
        for (const PushTarget &t : settings_.targets) {
            lines->push_back(ChannelTitle(t.camera) + ": pushing" + (t.sub ? " its sub stream" : "") +
                             " to " + t.masked);
        }
    }

    bool Start(std::string *error) {
        // GStreamer is initialised before MissingFor looks up factories.
        common::InitGStreamer();
        std::map<int, std::vector<Pusher *>> byCamera;
        for (const PushTarget &target : settings_.targets) {
            Channel *channel = channels_.Find(target.camera);
            // The first target whose elements are missing, or whose channel has no H.264, fails
            // the whole start. Pushers made before it are never started.
            if (const std::string missing = MissingFor(target); !missing.empty() || channel->h264() == nullptr) {
                *error = "--push " + target.masked + ": " + (missing.empty() ? "this build has no H.264" : missing);
                return false;
            }
            // The double seconds become the pusher clock's duration, so 5 gives 5 s.
            const auto longest = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(settings_.reopenMaxSeconds));
            // The sub rate is used only when the target asks for the sub stream and the channel
            // has one; otherwise the main rate applies.
            const int fps = target.sub && channel->sub() != nullptr ? settings_.subFps : settings_.fps;
            pushers_.push_back(std::make_unique<Pusher>(channel, target, longest, fps, settings_.events));
            // Raw pointers; pushers_ owns every pusher.
            byCamera[target.camera].push_back(pushers_.back().get());
        }
        for (auto &[camera, pushers] : byCamera) {
            // One attachment per camera collects all of its targets' figures and merges their
            // delay histograms.
            figures_.push_back(channels_.Find(camera)->AttachFigures<PushFigures>([pushers = pushers] {
                PushFigures f;
                for (Pusher *p : pushers) {
                    f.targets.push_back(p->Figures());
                    f.delay.Add(f.targets.back().delay);
                }
                return f;
            }));
        }
        // Pushers start only after every one has been made and its figures attached.
        for (auto &p : pushers_) p->Start();
        return true;
    }

    // Side by side: a sender that takes its time to close holds no other.
    // One that has not closed within the limit (its receiver stopped
    // answering mid-write) is left to close on its own, its push kept, so
    // that the server's stop never waits on a receiver.
    void Stop() override {
        // The attachments go first because their callbacks hold raw pointers to pushers that may
        // be freed below.
        figures_.clear();
        struct Stopping {
            std::mutex mutex;
            std::condition_variable done;
            std::vector<bool> closed;
        };
        // Shared, because detached threads may still touch it after Stop returns.
        auto stopping = std::make_shared<Stopping>();
        stopping->closed.assign(pushers_.size(), false);
        for (size_t i = 0; i < pushers_.size(); ++i) {
            std::thread([pusher = pushers_[i].get(), stopping, i] {
                pusher->Stop();
                std::lock_guard<std::mutex> lock(stopping->mutex);
                stopping->closed[i] = true;
                stopping->done.notify_all();
            }).detach();
        }
        std::unique_lock<std::mutex> lock(stopping->mutex);
        const auto all = [&] { return std::count(stopping->closed.begin(), stopping->closed.end(), false) == 0; };
        // With no pushers, as when the destructor calls Stop a second time, the predicate holds at
        // once.
        if (!stopping->done.wait_for(lock, kCloseLimit, all)) {
            Log(Level::kWarning, "a push did not close within %lld s (its receiver stopped answering); leaving it to "
                "close on its own", static_cast<long long>(kCloseLimit.count()));
        }
        for (size_t i = 0; i < pushers_.size(); ++i) {
            if (!stopping->closed[i]) pushers_[i].release();  // still closing on its thread: never freed under it
        }
        // Frees every pusher that closed; the released ones are no longer owned here.
        pushers_.clear();
    }

private:
    Channels &channels_;
    const Settings settings_;
    std::vector<std::unique_ptr<Pusher>> pushers_;
    std::vector<Attachment> figures_;
};

}  // namespace

// Empty: this build lacks nothing to push.
std::string PushMissing() { return ""; }

std::unique_ptr<PushService> StartPushes(Channels &channels, PushService::Settings settings, std::string *error) {
    auto service = std::make_unique<GstPushService>(channels, std::move(settings));
    // On failure the service is destroyed, and its Stop frees the pushers that were made but never
    // started.
    if (!service->Start(error)) return nullptr;
    return service;
}

}  // namespace twincam::serve
