/*
 * Keeps one WebRtcFeed per channel and a map of live sessions by id, guarded by mutex_. Offer
 * picks the payload type, builds the session's pipeline, admits it under the lock unless stopping,
 * then joins it to its feed and starts negotiation. End, Housekeep's expiry and Stop only move
 * sessions to ended_. Dispose then leaves the feed and stops each pipeline on the housekeeper's
 * thread or Stop's caller, never on an HTTP or webrtcbin thread. StartWebRtc hands out a server
 * only after Start has found every element and H.264 on each channel.
 */
#include "webrtc_server.h"

#include <cstdio>
#include <random>
#include <utility>

#include "gst_frames.h"
#include "log.h"
#include "webrtc_feed.h"
#include "webrtc_figures.h"
#include "webrtc_negotiation.h"
#include "webrtc_offer.h"

namespace twincam::serve {

using common::Clock;

namespace {

// Housekeep forces the answer of a session still pending after this long.
constexpr auto kAnswerWithin = std::chrono::seconds(3);  // gathering; then the answer has what was found

std::string SessionId() {
    std::random_device random;
    char id[33];
    // Four random 32-bit values, 8 hex digits each, make a 32-character id. Each snprintf's NUL is
    // overwritten by the next chunk, and the last one lands at id[32].
    for (int i = 0; i < 4; ++i) std::snprintf(id + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
    return id;
}

}  // namespace

WebRtcServer::WebRtcServer(Channels &channels, Settings settings)
    : channels_(channels), settings_(std::move(settings)) {}

WebRtcServer::~WebRtcServer() { Stop(); }

bool WebRtcServer::Start(std::string *error) {
    common::InitGStreamer();
    for (const char *element : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "rtph264pay", "appsrc", "appsink"}) {
        if (GstElementFactory *factory = gst_element_factory_find(element)) {
            gst_object_unref(factory);
            continue;
        }
        *error = std::string("GStreamer's ") + element + " is missing (install gstreamer1.0-plugins-bad, "
                 "gstreamer1.0-nice and gstreamer1.0-plugins-good)";
        return false;
    }
    // One channel without H.264 fails the whole server, not just that camera.
    for (Channel *channel : channels_.all()) {
        if (channel->h264() == nullptr) {
            *error = "this build has no H.264";
            return false;
        }
        auto feed = std::make_unique<WebRtcFeed>(channel);
        figures_.push_back(channel->AttachFigures<WebRtcFigures>(
            [f = feed.get()] { return WebRtcFigures{f->sessions.load(), f->bytes.load(), f->Delay()}; }));
        feeds_.push_back(std::move(feed));
    }
    started_ = true;
    housekeeper_.Start(std::chrono::milliseconds(500), [this] { Housekeep(); });
    return true;
}

void WebRtcServer::Offer(Channel *channel, std::string sdp, ClientSlot slot, Answered answered) {
    WebRtcFeed *feed = nullptr;
    for (auto &f : feeds_) feed = f->channel == channel ? f.get() : feed;
    std::string why;
    // An unknown profile gives "", and then any H.264 in mode 1 is taken.
    const std::optional<int> payload = OfferedH264(sdp, ProfileIdc(feed->Profile()), &why);
    if (!payload) return answered(OfferAnswer{400, "", "", why});
    auto session = std::make_shared<WebRtcSession>();
    session->id = SessionId();
    session->location = "/whep/" + ChannelLabel(channel->id()) + "/" + session->id;
    session->channel = channel;
    session->feed = feed;
    session->payload = *payload;
    session->extensions = ExtensionsOffered(sdp);
    session->slot = std::move(slot);
    session->answered = std::move(answered);
    const bool built = BuildSession(*session, settings_, &why);
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is read under the same lock Stop sets it with. A session admitted here is then
        // always in sessions_ for Stop to end.
        admitted = built && !stopping_;
        if (admitted) {
            sessions_[session->id] = session;
            ++feed->sessions;
        }
    }
    if (!admitted) {
        // Fail answers 500 first. Close's 503 then finds the callback gone and sends nothing more.
        if (!built) session->Fail(500, why);
        session->Close();  // 503 unless answered; its pipeline never ran
        return;
    }
    // Joined before negotiating; Send drops its packets until the peer connects.
    feed->Join(session);
    Negotiate(session, sdp);
}

bool WebRtcServer::End(int channel, std::string_view session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = sessions_.find(std::string(session));
        // The session must belong to the channel in the path; otherwise nothing ends.
        if (it == sessions_.end() || it->second->channel->id() != channel) return false;
    }
    // The lock is released first because Drop takes it again. If another thread drops the session
    // in between, Drop simply finds nothing.
    Drop(std::string(session));
    return true;
}

void WebRtcServer::Drop(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    --it->second->feed->sessions;
    // Clearing the slot and the count here frees the client's place at once, before Dispose stops
    // the pipeline.
    it->second->slot.Reset();  // the client's slot is free now, not when its pipeline has stopped
    ended_.push_back(it->second);
    sessions_.erase(it);
}

// Ended sessions stop here, off the threads of HTTP and of webrtcbin.
void WebRtcServer::Dispose() {
    std::vector<std::shared_ptr<WebRtcSession>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is swapped out so Leave and Close, which stop pipelines and call answer
        // callbacks, run outside the lock.
        ended.swap(ended_);
    }
    for (const auto &session : ended) {
        session->feed->Leave(session.get());
        session->Close();
    }
}

// Twice a second: sessions whose peer went away end; answers still
// gathering after a while go with the candidates found.
void WebRtcServer::Housekeep() {
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<WebRtcSession>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy is made under the lock, because Drop takes the lock itself and AnswerWhenGathered
        // must run without it.
        for (const auto &[id, session] : sessions_) all.push_back(session);
    }
    for (const auto &session : all) {
        if (session->Expired(now)) Drop(session->id);
        else if (now - session->created > kAnswerWithin && session->Pending()) AnswerWhenGathered(session, true);
    }
    Dispose();
}

void WebRtcServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stop can be called more than once, for example by the destructor after an explicit Stop.
        if (!started_ || stopping_) return;
        stopping_ = true;
        for (auto &[id, session] : sessions_) {
            --session->feed->sessions;
            ended_.push_back(session);
        }
        sessions_.clear();
    }
    // The ticker is halted before Dispose, so no Housekeep runs once Stop returns. Close answers
    // any pending offer with 503.
    housekeeper_.Stop();
    Dispose();
}

std::string WebRtcMissing() { return ""; }

std::unique_ptr<WebRtcService> StartWebRtc(Channels &channels, WebRtcService::Settings settings) {
    auto server = std::make_unique<WebRtcServer>(channels, std::move(settings));
    if (std::string why; !server->Start(&why)) {
        Log(Level::kWarning, "no WebRTC, the page plays MJPEG: %s; or start with --webrtc off", why.c_str());
        return nullptr;
    }
    return server;
}

}  // namespace twincam::serve
