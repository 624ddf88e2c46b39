// The pushes of every target, each on its own (a push that fails or waits
// on the network never holds another), their figures attached per camera.
#include "push_service.h"

#include <map>
#include <thread>

#include "gst_frames.h"
#include "pusher.h"

namespace twincam::serve {
namespace {

// The elements a scheme needs beyond the parser, and where they come from.
std::string MissingFor(PushTarget::Scheme scheme) {
    struct Need {
        const char *element, *package;
    };
    std::vector<Need> needs = {{"appsrc", "gstreamer1.0-plugins-base"}, {"h264parse", "gstreamer1.0-plugins-bad"}};
    if (scheme == PushTarget::Scheme::kRtsp) needs.push_back({"rtspclientsink", "gstreamer1.0-rtsp"});
    if (scheme == PushTarget::Scheme::kRtmp) {
        needs.insert(needs.end(), {{"flvmux", "gstreamer1.0-plugins-good"}, {"rtmp2sink", "gstreamer1.0-plugins-bad"}});
    }
    if (scheme == PushTarget::Scheme::kSrt) {
        needs.insert(needs.end(), {{"mpegtsmux", "gstreamer1.0-plugins-bad"}, {"srtsink", "gstreamer1.0-plugins-bad"}});
    }
    for (const Need &need : needs) {
        GstElementFactory *factory = gst_element_factory_find(need.element);
        if (factory == nullptr) return std::string("GStreamer's ") + need.element + " is not installed (" + need.package + ")";
        gst_object_unref(factory);
    }
    return "";
}

class GstPushService : public PushService {
public:
    GstPushService(Channels &channels, Settings settings) : channels_(channels), settings_(std::move(settings)) {}
    ~GstPushService() override { Stop(); }

    bool Start(std::string *error) {
        common::InitGStreamer();
        std::map<int, std::vector<Pusher *>> byCamera;
        for (const PushTarget &target : settings_.targets) {
            Channel *channel = channels_.Find(target.camera);
            if (const std::string missing = MissingFor(target.scheme); !missing.empty() || channel->h264() == nullptr) {
                *error = "--push " + target.masked + ": " + (missing.empty() ? "this build has no H.264" : missing);
                return false;
            }
            const auto longest = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(settings_.reopenMaxSeconds));
            const int fps = target.sub && channel->sub() != nullptr ? settings_.subFps : settings_.fps;
            pushers_.push_back(std::make_unique<Pusher>(channel, target, longest, fps));
            byCamera[target.camera].push_back(pushers_.back().get());
        }
        for (auto &[camera, pushers] : byCamera) {
            figures_.push_back(channels_.Find(camera)->AttachFigures<PushFigures>([pushers = pushers] {
                PushFigures f;
                for (Pusher *p : pushers) f.targets.push_back(p->Figures());
                return f;
            }));
        }
        for (auto &p : pushers_) p->Start();
        return true;
    }

    // Side by side: a sender that takes its time to close holds no other.
    void Stop() override {
        figures_.clear();
        std::vector<std::thread> stopping;
        for (auto &p : pushers_) stopping.emplace_back([pusher = p.get()] { pusher->Stop(); });
        for (std::thread &t : stopping) t.join();
    }

private:
    Channels &channels_;
    const Settings settings_;
    std::vector<std::unique_ptr<Pusher>> pushers_;
    std::vector<Attachment> figures_;
};

}  // namespace

std::string PushMissing() { return ""; }

std::unique_ptr<PushService> StartPushes(Channels &channels, PushService::Settings settings, std::string *error) {
    auto service = std::make_unique<GstPushService>(channels, std::move(settings));
    if (!service->Start(error)) return nullptr;
    return service;
}

}  // namespace twincam::serve
