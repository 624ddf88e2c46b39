// The MQTT publisher over libmosquitto: its network thread connects,
// reconnects with backoff and calls back; the publisher's own thread takes
// the events from its queue and publishes them, the state and the
// snapshots, which a frame tap of the camera encodes off the reader's
// thread. Nothing waits for the broker: what cannot go now is dropped and
// counted, and the state goes again at every connection.
#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "jpeg_encoder.h"
#include "log.h"
#include "mqtt_service.h"

namespace twincam::serve {

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr long kMaxPending = 64;  // messages handed over and not yet written
constexpr int kKeepAliveSeconds = 30;
constexpr int kSnapshotQuality = 80;
constexpr auto kFirstRetry = std::chrono::milliseconds(250);

const char *Refusal(int rc) {
    switch (rc) {
        case 4:
        case 134: return "wrong user name or password";
        case 5:
        case 135: return "not authorized";
        default: return mosquitto_connack_string(rc);
    }
}

class MosquittoPublisher : public FrontEnd {
public:
    MosquittoPublisher(Channels &channels, EventBus &events, MqttSettings settings)
        : channels_(channels), bus_(events), settings_(std::move(settings)), queue_(events.Subscribe("mqtt", 256)) {}
    ~MosquittoPublisher() override { Stop(); }
    const char *name() const override { return "MQTT"; }

    bool Start(std::string *error);
    void Stop() override;
    void Announce(const Reachable &at, std::vector<std::string> *lines) const override;

private:
    bool Publish(const std::string &topic, const std::string &payload, int qos, bool retain);
    void PublishAll(bool discoveryOnly = false);
    void Run();
    void Tell(const Event &event);
    void Snap(int camera);
    void Connected(int rc);
    void Network();

    Channels &channels_;
    EventBus &bus_;
    const MqttSettings settings_;
    std::shared_ptr<EventQueue> queue_;
    mosquitto *client_ = nullptr;
    std::atomic<bool> connected_{false}, stopping_{false}, everConnected_{false};
    std::atomic<bool> closing_{false};  // the network thread's end
    std::atomic<long> pending_{0};
    std::atomic<int> refused_{0};  // why the broker refused the last try, 0 when it did not
    mutable std::mutex urlMutex_;
    mutable std::string url_;  // the page, once the HTTP side is reachable
    std::thread thread_, network_;
    // The publisher thread's alone: each camera's snapshot tap while one is taken, and when the last was.
    struct Snapshot {
        std::unique_ptr<FrameTap> tap;
        std::shared_ptr<std::atomic<bool>> done;
        Clock::time_point last{};
    };
    std::map<int, Snapshot> snapshots_;
};

bool MosquittoPublisher::Start(std::string *error) {
    static std::once_flag initialized;
    std::call_once(initialized, [] { mosquitto_lib_init(); });
    client_ = mosquitto_new(("twincam-serve-" + settings_.device.id).c_str(), true, this);
    if (client_ == nullptr) {
        *error = "MQTT: could not make a client (out of memory?)";
        return false;
    }
    const MqttBroker &broker = settings_.broker;
    if (!broker.user.empty()) mosquitto_username_pw_set(client_, broker.user.c_str(), broker.password.c_str());
    const std::string status = StatusTopic(settings_.prefix);
    mosquitto_will_set(client_, status.c_str(), 7, "offline", 1, true);
    if (settings_.broker.tls &&
        mosquitto_tls_set(client_, settings_.ca.empty() ? nullptr : settings_.ca.c_str(),
                          settings_.ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        *error = "MQTT: the CA certificates '" + settings_.ca + "' cannot be used for " + settings_.broker.Masked();
        return false;
    }
    mosquitto_threaded_set(client_, true);  // published to from the publisher's and the taps' threads
    mosquitto_connect_callback_set(client_, [](mosquitto *, void *self, int rc) { static_cast<MosquittoPublisher *>(self)->Connected(rc); });
    mosquitto_disconnect_callback_set(client_, [](mosquitto *, void *self, int rc) {
        auto *p = static_cast<MosquittoPublisher *>(self);
        if (p->connected_.exchange(false) && rc != 0) {
            Log(Level::kWarning, "MQTT: lost %s; trying again until it is back", p->settings_.broker.Masked().c_str());
        }
        TheMqttFigures().connected = false;
    });
    mosquitto_publish_callback_set(client_, [](mosquitto *, void *self, int) {
        auto *p = static_cast<MosquittoPublisher *>(self);
        if (p->pending_.load() > 0) --p->pending_;
    });
    {
        std::lock_guard<std::mutex> lock(TheMqttFigures().mutex);
        TheMqttFigures().broker = settings_.broker.Masked();
    }
    network_ = std::thread([this] { Network(); });
    thread_ = std::thread([this] { Run(); });
    return true;
}

// The client's network: its reads and writes, and when the connection is
// lost or was never made, tries again: the first within a quarter of a
// second, then twice as long each time up to --reopen-max.
void MosquittoPublisher::Network() {
    const auto longest = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.5, settings_.reopenMaxSeconds)));
    Clock::duration wait = kFirstRetry;
    // Even the first connection (and its name lookup) is made here: nothing else waits for the broker.
    const MqttBroker &broker = settings_.broker;
    if (const int rc = mosquitto_connect_async(client_, broker.host.c_str(), broker.port, kKeepAliveSeconds);
        rc != MOSQ_ERR_SUCCESS) {
        Log(Level::kWarning, "MQTT: %s is not there yet (%s); trying again", settings_.broker.Masked().c_str(),
            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
    while (!closing_.load()) {
        if (mosquitto_loop(client_, static_cast<int>(kTick.count()), 1) == MOSQ_ERR_SUCCESS) {
            if (connected_.load()) wait = kFirstRetry;
            continue;
        }
        connected_ = false;
        TheMqttFigures().connected = false;
        for (const auto until = Clock::now() + wait; Clock::now() < until && !closing_.load();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        wait = std::min<Clock::duration>(wait * 2, longest);
        if (!closing_.load()) mosquitto_reconnect(client_);
    }
}

// From the network thread: a connection made (rc 0) or refused.
void MosquittoPublisher::Connected(int rc) {
    if (rc != 0) {
        // Said once for as long as it refuses for one reason, however many tries that takes.
        if (refused_.exchange(rc) != rc) {
            Log(Level::kError, "MQTT: %s refused the connection: %s; check --mqtt's user and password; trying "
                "again with backoff", settings_.broker.Masked().c_str(), Refusal(rc));
        }
        return;
    }
    refused_ = 0;
    pending_ = 0;
    connected_ = true;
    TheMqttFigures().connected = true;
    if (everConnected_.exchange(true)) ++TheMqttFigures().reconnects;
    Log(Level::kInfo, "MQTT: connected to %s", settings_.broker.Masked().c_str());
    PublishAll();
}

// Availability, discovery and every camera's state: at each connection, as
// a broker restarted without persistence knows nothing; with discoveryOnly,
// the discovery alone (it names the page, once its address is known).
void MosquittoPublisher::PublishAll(bool discoveryOnly) {
    if (!discoveryOnly) Publish(StatusTopic(settings_.prefix), "online", 1, true);
    HaDevice device = settings_.device;
    {
        std::lock_guard<std::mutex> lock(urlMutex_);
        device.url = url_;
    }
    const ChannelStates states = bus_.States();
    for (int camera : {0, 1}) {
        const bool served = std::find(settings_.cameras.begin(), settings_.cameras.end(), camera) != settings_.cameras.end();
        const std::vector<MqttMessage> configs = served ? DiscoveryConfigs(settings_.discoveryPrefix, settings_.prefix, device, camera)
                                                        : DiscoveryRemovals(settings_.discoveryPrefix, device, camera);
        for (const MqttMessage &m : configs) Publish(m.topic, m.payload, 1, true);
        if (!served || discoveryOnly) continue;
        const auto state = states.find(camera);
        const ChannelState now = state != states.end() ? state->second : ChannelState{};
        Publish(ChannelTopic(settings_.prefix, camera, "motion"), now.up && now.motion ? "ON" : "OFF", 1, true);
        Publish(ChannelTopic(settings_.prefix, camera, "camera"), now.up ? "up" : "down", 1, true);
    }
}

bool MosquittoPublisher::Publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
    // Retained state goes again at the next connection: only what would be lost is counted.
    if (!connected_.load() || pending_.load() >= kMaxPending) {
        if (!retain) ++TheMqttFigures().dropped;
        return false;
    }
    ++pending_;
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          retain) != MOSQ_ERR_SUCCESS) {
        --pending_;
        if (!retain) ++TheMqttFigures().dropped;
        return false;
    }
    ++TheMqttFigures().published;
    return true;
}

void MosquittoPublisher::Run() {
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.snapshotEverySeconds));
    while (!stopping_.load()) {
        Event event;
        if (queue_->Next(kTick, &event)) Tell(event);
        const ChannelStates states = bus_.States();
        for (auto &[camera, snapshot] : snapshots_) {
            if (snapshot.tap != nullptr && snapshot.done->load()) snapshot.tap.reset();
            const auto state = states.find(camera);
            if (state != states.end() && state->second.motion && Clock::now() - snapshot.last >= every) Snap(camera);
        }
    }
}

void MosquittoPublisher::Tell(const Event &event) {
    Publish(settings_.prefix + "/events", EventJson(event), 0, false);
    if (event.channel < 0 || event.channel == kStereoId) return;
    switch (event.kind) {
        case EventKind::kMotionStart:
            Publish(ChannelTopic(settings_.prefix, event.channel, "motion"), "ON", 1, true);
            Snap(event.channel);
            break;
        case EventKind::kMotionEnd: Publish(ChannelTopic(settings_.prefix, event.channel, "motion"), "OFF", 1, true); break;
        case EventKind::kCameraLost: Publish(ChannelTopic(settings_.prefix, event.channel, "camera"), "down", 1, true); break;
        case EventKind::kCameraBack: Publish(ChannelTopic(settings_.prefix, event.channel, "camera"), "up", 1, true); break;
        default: break;
    }
}

// The camera's next frame as a JPEG on its snapshot topic, encoded on a tap's thread.
void MosquittoPublisher::Snap(int camera) {
    Snapshot &snapshot = snapshots_[camera];
    Channel *channel = channels_.Find(camera);
    if (snapshot.tap != nullptr || channel == nullptr) return;
    snapshot.last = Clock::now();
    snapshot.done = std::make_shared<std::atomic<bool>>(false);
    auto encoder = std::make_shared<common::JpegEncoder>();
    snapshot.tap = channel->Tap([this, camera, encoder, done = snapshot.done](common::FramePtr frame) {
        if (done->load() || frame->placeholder) return;
        std::string jpeg;
        if (encoder->Encode(frame->view(), kSnapshotQuality, &jpeg).empty()) {
            Publish(ChannelTopic(settings_.prefix, camera, "snapshot"), jpeg, 0, false);
        }
        *done = true;
    });
}

void MosquittoPublisher::Announce(const Reachable &at, std::vector<std::string> *lines) const {
    {
        std::lock_guard<std::mutex> lock(urlMutex_);
        url_ = at.web + "/";
    }
    lines->push_back("MQTT: " + settings_.broker.Masked() + ", topics under " + settings_.prefix + "/");
    // The page's address goes in the discovery once it is known.
    if (connected_.load()) const_cast<MosquittoPublisher *>(this)->PublishAll(true);
}

// Says offline itself (the last will is for a connection lost), then goes.
void MosquittoPublisher::Stop() {
    if (client_ == nullptr) return;
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    snapshots_.clear();
    if (connected_.load() && Publish(StatusTopic(settings_.prefix), "offline", 1, true)) {
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (pending_.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    closing_ = true;
    if (network_.joinable()) network_.join();
    // The network thread is gone: the goodbye is written here, once.
    mosquitto_disconnect(client_);
    mosquitto_loop(client_, 100, 1);
    mosquitto_destroy(client_);
    client_ = nullptr;
    TheMqttFigures().connected = false;
}

}  // namespace

std::string MqttMissing() { return ""; }

std::unique_ptr<FrontEnd> StartMqtt(Channels &channels, EventBus &events, MqttSettings settings, std::string *error) {
    auto publisher = std::make_unique<MosquittoPublisher>(channels, events, std::move(settings));
    if (!publisher->Start(error)) return nullptr;
    return publisher;
}

}  // namespace twincam::serve
