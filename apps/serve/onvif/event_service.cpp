/*
 * Serves ONVIF events through pull-point and basic subscriptions, kept in subscriptions_ under
 * mutex_ and driven by a pump thread and a notifier thread started in the constructor. The pump
 * takes bus events and appends their messages to every subscription whose filter takes them.
 * Through Due it then answers waiting pulls, hands basic subscriptions' messages to the notifier's
 * line and drops expired subscriptions, running the answers after mutex_ is released. Handle
 * serves the SOAP operations on the caller's thread; a PullMessages with nothing queued returns an
 * Answer whose later hook calls Attach, so the pump can answer it afterwards. Stop ends the pump,
 * then the notifier, then answers parked pulls.
 */
#include "event_service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "event_messages.h"
#include "log.h"
#include "notify_post.h"
#include "soap_reply.h"
#include "soap_request.h"
#include "url_host.h"

namespace twincam::serve {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = OnvifDevice::Answer;

// Caps each subscription's message deque and also the notifier's line; the bus queue holds four
// times this, 400 events.
constexpr size_t kQueued = 100;  // messages a subscription holds
constexpr auto kDefaultTermination = std::chrono::seconds(60);
constexpr auto kLongestTermination = std::chrono::hours(1);
constexpr auto kLongestPull = std::chrono::seconds(60);
// The longest the pump waits for an event before checking for due pulls and expiry, so timeouts
// are kept to within about this much.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr int kMaxMessages = 100;
constexpr auto kNotifyDeadline = std::chrono::seconds(2);
// Attempts per Notify, each limited to kNotifyDeadline.
constexpr int kNotifyTries = 2;

struct Subscription {
    std::string filter;
    // An empty consumer is what marks a pull point; Pull and Due branch on it.
    std::string consumer;  // a basic subscription's address; "" for a pull point
    Clock::time_point ends;
    std::deque<std::string> messages;
    // A PullMessages that waits: its deadline, how many it takes, and who hears the answer.
    struct Pull {
        Clock::time_point until;
        int limit;
        std::function<void(Answer)> answered;
    };
    // At most one waiting pull per subscription; a newer Pull answers the older one first.
    std::optional<Pull> pull;
};

// status goes both into the Answer and into the fault envelope.
Answer Fault(int status, std::vector<std::string> codes, std::string why) {
    return {status, FaultEnvelope({status, std::move(codes), std::move(why)})};
}

class XmlOnvifEvents : public OnvifEvents {
public:
    // The threads start in the body, after queue_ exists, because Pump reads it at once.
    XmlOnvifEvents(EventBus &bus, std::vector<int> cameras, int maxSubscriptions)
        : bus_(bus), cameras_(std::move(cameras)), most_(static_cast<size_t>(maxSubscriptions)),
          queue_(bus.Subscribe("onvif", kQueued * 4)) {
        pump_ = std::thread([this] { Pump(); });
        notifier_ = std::thread([this] { Notifier(); });
    }
    ~XmlOnvifEvents() override { Stop(); }
    const char *name() const override { return "ONVIF events"; }

    void Stop() override {
        if (!pump_.joinable()) return;
        // Order matters: End wakes the pump's Next so the join returns, and only then is the
        // notifier woken.
        stopping_ = true;
        queue_->End();
        pump_.join();
        {
            // Notifying under notifyMutex_ means the notifier cannot miss the wake-up between
            // checking stopping_ and starting to wait.
            std::lock_guard<std::mutex> lock(notifyMutex_);
            notifying_.notify_all();
        }
        notifier_.join();
        // Every waiting PullMessages is answered now, so that HTTP stops with none parked.
        std::vector<std::function<void()>> answers;
        {
            // The answers are collected under mutex_ and run after it is released, as Respond's
            // closures are meant to be.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &[id, sub] : subscriptions_) {
                if (sub.pull) answers.push_back(Respond(sub));
            }
        }
        for (auto &answer : answers) answer();
    }

    // most_ is given both as the producer limit and as the pull point limit, because Create counts
    // both kinds against it.
    std::string Capabilities(const char *prefix) const override {
        return "<" + std::string(prefix) + ":Capabilities WSSubscriptionPolicySupport=\"false\" WSPullPointSupport=\"true\" "
               "WSPausableSubscriptionManagerInterfaceSupport=\"false\" MaxNotificationProducers=\"" + std::to_string(most_) +
               "\" MaxPullPoints=\"" + std::to_string(most_) + "\" PersistentNotificationStorage=\"false\"/>";
    }

    Answer Handle(const SoapRequest &request, const OnvifDevice::Reached &reached) override;

private:
    Answer Create(const SoapRequest &request, const OnvifDevice::Reached &reached, bool pullPoint);
    Answer Pull(const SoapRequest &request, int id, Subscription &sub);
    std::function<void()> Respond(Subscription &sub);
    Subscription *Find(const SoapRequest &request, const OnvifDevice::Reached &reached, int *id);
    void Initialized(Subscription &sub);
    void Attach(int id, std::function<void(Answer)> answered);
    void Pump();
    void Publish(const Event &event);
    std::vector<std::function<void()>> Due(Clock::time_point now);
    void Queue(std::string to, std::string body);
    void Notifier();

    EventBus &bus_;
    const std::vector<int> cameras_;
    const size_t most_;
    std::shared_ptr<EventQueue> queue_;
    std::mutex mutex_;
    std::map<int, Subscription> subscriptions_;
    int nextId_ = 1;
    std::atomic<bool> stopping_{false};
    std::mutex notifyMutex_;
    std::condition_variable notifying_;
    std::deque<std::pair<std::string, std::string>> notifies_;
    std::thread pump_, notifier_;
};

// The subscription's address as the client reached the device: the scheme, host and port of the
// request, then /onvif/subscription/ and the id, which Find parses back.
std::string Reference(const OnvifDevice::Reached &reached, int id) {
    return std::string(reached.tls ? "https://" : "http://") + reached.host + ":" + std::to_string(reached.httpPort) +
           "/onvif/subscription/" + std::to_string(id);
}

// ends is on the steady clock, so the remaining span is added to the wall clock's now. A
// wall-clock change therefore never moves ends itself, and an ends already past gives a
// TerminationTime before CurrentTime.
std::string Times(const char *prefix, Clock::time_point ends) {
    const auto now = common::WallClock::now();
    const auto left = std::chrono::duration_cast<common::WallClock::duration>(ends - Clock::now());
    return TextElement(std::string(prefix) + ":CurrentTime", XmlTime(now)) +
           TextElement(std::string(prefix) + ":TerminationTime", XmlTime(now + left));
}

Answer XmlOnvifEvents::Handle(const SoapRequest &request, const OnvifDevice::Reached &reached) {
    const std::string &op = request.operation;
    // These four operations need no subscription and run without mutex_; Create takes the lock
    // itself.
    if (request.service == kNamespace && op == "GetServiceCapabilities") {
        return {200, Envelope(Element("tev:GetServiceCapabilitiesResponse", Capabilities("tev")))};
    }
    if (request.service == kNamespace && op == "GetEventProperties") {
        return {200, Envelope(Element("tev:GetEventPropertiesResponse", EventProperties()))};
    }
    if (request.service == kNamespace && op == "CreatePullPointSubscription") return Create(request, reached, true);
    if (request.service == kNotification && op == "Subscribe") return Create(request, reached, false);
    // Every later operation addresses an existing subscription and runs under mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    int id = 0;
    Subscription *sub = Find(request, reached, &id);
    if (sub == nullptr) {
        return Fault(400, {"ter:InvalidArgVal", "ter:NoSubscription"},
                     "no such subscription: it ended, or was never made; create another");
    }
    if (request.service == kNamespace && op == "PullMessages") return Pull(request, id, *sub);
    if (request.service == kNamespace && op == "SetSynchronizationPoint") {
        Initialized(*sub);
        return {200, Envelope("<tev:SetSynchronizationPointResponse/>")};
    }
    if (request.service == kNotification && op == "Renew") {
        const auto left = ParseTermination(FirstValue(request.values, "TerminationTime"), common::WallClock::now());
        // A missing or unparseable TerminationTime renews for the default 60 s instead of failing;
        // any value is capped at one hour from now.
        sub->ends = Clock::now() + std::min<Clock::duration>(left.value_or(kDefaultTermination), kLongestTermination);
        return {200, Envelope(Element("wsnt:RenewResponse", Times("wsnt", sub->ends)))};
    }
    if (request.service == kNotification && op == "Unsubscribe") {
        // A parked pull is answered first, with whatever is queued, so its request is not left
        // waiting on an erased subscription.
        if (sub->pull) Respond(*sub)();
        subscriptions_.erase(id);
        return {200, Envelope("<wsnt:UnsubscribeResponse/>")};
    }
    // Reached by any other operation once a subscription is found; without one, the fault above
    // comes first.
    return Fault(500, {"ter:ActionNotSupported"}, "this device does not do " + op);
}

// The subscription a request names: by the path it was sent to, or by its
// header's To where it was sent to the service's own address.
Subscription *XmlOnvifEvents::Find(const SoapRequest &request, const OnvifDevice::Reached &reached, int *id) {
    std::string where = reached.path;
    if (where.rfind("/onvif/subscription/", 0) != 0) {
        where = FirstValue(request.header, "To");
    }
    // The path wins, and the header's To is used only when the path is not a subscription path.
    // rfind takes the last occurrence, and atoi reads the id from 20 characters past it, the
    // length of "/onvif/subscription/". So "/onvif/subscription/7" gives 7, and non-digits give 0,
    // which no subscription has because ids start at 1.
    const size_t at = where.rfind("/onvif/subscription/");
    if (at == std::string::npos) return nullptr;
    *id = std::atoi(where.c_str() + at + 20);
    const auto it = subscriptions_.find(*id);
    return it != subscriptions_.end() ? &it->second : nullptr;
}

Answer XmlOnvifEvents::Create(const SoapRequest &request, const OnvifDevice::Reached &reached, bool pullPoint) {
    const auto value = [&request](const char *name) { return FirstValue(request.values, name); };
    Subscription sub;
    // A basic subscription needs a consumer address that SplitHttpUrl accepts. The parts are only
    // checked here; the whole URL is kept for PostNotify.
    if (!pullPoint) {
        sub.consumer = value("Address");
        std::string host, path;
        int port = 0;
        if (!SplitHttpUrl(sub.consumer, &host, &port, &path)) {
            return Fault(400, {"ter:InvalidArgVal", "wsnt:SubscribeCreationFailedFault"},
                         "the consumer reference is not an http:// address");
        }
    }
    const std::string termination = value("InitialTerminationTime");
    // No InitialTerminationTime gives 60 s, and an unparseable one is a fault, unlike in Renew.
    // Either way the result is at most one hour.
    const auto left = termination.empty() ? std::optional<std::chrono::milliseconds>(kDefaultTermination)
                                          : ParseTermination(termination, common::WallClock::now());
    if (!left) return Fault(400, {"ter:InvalidArgVal"}, "InitialTerminationTime '" + termination + "' is no duration or time");
    sub.ends = Clock::now() + std::min<Clock::duration>(*left, kLongestTermination);
    sub.filter = value("TopicExpression");
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and inserted under one lock, so two concurrent creates cannot both pass at most_ -
    // 1.
    if (subscriptions_.size() >= most_) {
        return Fault(500, {"ter:Action", "ter:MaxSubscriptions"},
                     "this device holds " + std::to_string(most_) + " subscriptions at most (--onvif-subscriptions); "
                     "renew or end one, or wait until one expires");
    }
    // Ids only grow and are never reused, so an old reference cannot reach a newer subscription.
    const int id = nextId_++;
    Subscription &made = subscriptions_[id] = std::move(sub);
    // Queued before the reply, so the first pull or Notify starts with every camera's present
    // state.
    Initialized(made);
    const std::string reference = Element("wsa:Address", XmlEscape(Reference(reached, id)));
    const char *response = pullPoint ? "tev:CreatePullPointSubscriptionResponse" : "wsnt:SubscribeResponse";
    const char *tag = pullPoint ? "tev:SubscriptionReference" : "wsnt:SubscriptionReference";
    return {200, Envelope(Element(response, Element(tag, reference) + Times("wsnt", made.ends)))};
}

// The current state of every camera, as Initialized.
void XmlOnvifEvents::Initialized(Subscription &sub) {
    // A camera missing from the bus's states is reported from a default ChannelState.
    const ChannelStates states = bus_.States();
    const auto now = common::WallClock::now();
    for (int camera : cameras_) {
        const auto state = states.find(camera);
        for (TopicMessage &m : StateMessages(camera, state != states.end() ? state->second : ChannelState{}, "Initialized", now)) {
            if (!FilterTakes(sub.filter, m.topic)) continue;
            // A full queue drops its oldest message and counts the drop on the bus, so the 100
            // newest remain.
            if (sub.messages.size() == kQueued) {
                sub.messages.pop_front();
                bus_.CountDrop("onvif");
            }
            sub.messages.push_back(std::move(m.xml));
        }
    }
}

Answer XmlOnvifEvents::Pull(const SoapRequest &request, int id, Subscription &sub) {
    const auto value = [&request](const char *name) { return FirstValue(request.values, name); };
    // A basic subscription is refused.
    if (!sub.consumer.empty()) return Fault(400, {"ter:InvalidArgVal"}, "a basic subscription is not pulled");
    const auto timeout = ParseDuration(value("Timeout"));
    // MessageLimit is clamped to 1..100: an absent or non-numeric value gives atoi 0 and so 1, and
    // 500 gives 100.
    const int limit = std::max(1, std::min(kMaxMessages, std::atoi(value("MessageLimit").c_str())));
    if (!timeout) return Fault(400, {"ter:InvalidArgVal"}, "Timeout '" + value("Timeout") + "' is no duration");
    if (sub.pull) Respond(sub)();  // one pull at a time: the one before gets what there is
    // The timeout is capped at 60 s; answered stays empty until Attach or the branch below sets
    // it.
    sub.pull = Subscription::Pull{Clock::now() + std::min<Clock::duration>(*timeout, kLongestPull), limit, nullptr};
    if (!sub.messages.empty()) {
        Answer now;
        // Answered at once: the callback stores into the local now while it is still in scope,
        // because Respond's closure runs on the next line. Respond also clears the pull.
        sub.pull->answered = [&now](Answer a) { now = std::move(a); };
        Respond(sub)();
        return now;
    }

    // Waits, holding no thread: the pump answers when messages come or at the timeout.
    Answer later;
    // Captures only the id, not the Subscription reference, because the subscription may be erased
    // before the hook runs; Attach looks it up again.
    later.later = [this, id](std::function<void(Answer)> answered) { Attach(id, std::move(answered)); };
    return later;
}

// Who hears a waiting pull's answer; at once where it is due already (or its subscription went).
void XmlOnvifEvents::Attach(int id, std::function<void(Answer)> answered) {
    std::function<void()> now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = subscriptions_.find(id);
        // When the subscription is gone, the pull was already answered and cleared, or a callback
        // is already attached, the new caller gets an empty response whose TerminationTime is now.
        if (it == subscriptions_.end() || !it->second.pull || it->second.pull->answered) {
            now = [answered] { answered({200, Envelope(Element("tev:PullMessagesResponse", Times("tev", Clock::now())))}); };
        } else {
            Subscription &sub = it->second;
            sub.pull->answered = std::move(answered);
            // Whatever became due between Pull and Attach is answered here rather than waiting up
            // to a tick; stopping_ covers a pump that no longer runs.
            if (!sub.messages.empty() || Clock::now() >= sub.pull->until || stopping_) now = Respond(sub);
        }
    }
    if (now) now();
}

// The pull's answer with up to its limit of messages, to be given outside the lock.
std::function<void()> XmlOnvifEvents::Respond(Subscription &sub) {
    std::string messages;
    // Takes messages oldest first, up to limit; the rest wait for the next pull.
    for (int n = 0; n < sub.pull->limit && !sub.messages.empty(); ++n) {
        messages += sub.messages.front();
        sub.messages.pop_front();
    }
    // Moved out before the reset so the callback outlives the pull; an empty callback makes the
    // closure do nothing.
    auto answered = std::move(sub.pull->answered);
    sub.pull.reset();
    // TerminationTime reflects the subscription's current ends.
    const std::string body = Envelope(Element("tev:PullMessagesResponse", Times("tev", sub.ends) + messages));
    return [answered = std::move(answered), body] {
        if (answered) answered({200, body});
    };
}

void XmlOnvifEvents::Pump() {
    while (!stopping_.load()) {
        Event event;
        // On a timeout got is false, but Due still runs, so pulls time out and subscriptions
        // expire even with no events.
        const bool got = queue_->Next(kTick, &event);
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (got) Publish(event);
            answers = Due(Clock::now());
        }
        // Run outside mutex_, so a slow answer does not hold up Handle.
        for (auto &answer : answers) answer();
    }
}

// An event's messages to every subscription whose filter takes them.
void XmlOnvifEvents::Publish(const Event &event) {
    for (TopicMessage &m : EventMessages(event)) {
        for (auto &[id, sub] : subscriptions_) {
            if (!FilterTakes(sub.filter, m.topic)) continue;
            if (sub.messages.size() == kQueued) {
                sub.messages.pop_front();
                bus_.CountDrop("onvif");
            }
            // Copied, because the same message may go to several subscriptions.
            sub.messages.push_back(m.xml);
        }
    }
}

// What is due: pulls with messages or past their timeout answered,
// basic subscriptions' messages handed to the notifier, and subscriptions
// past their termination time gone.
std::vector<std::function<void()>> XmlOnvifEvents::Due(Clock::time_point now) {
    std::vector<std::function<void()>> due;
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        Subscription &sub = it->second;
        // A pull whose subscription has ended is answered here, which clears it, so the erase
        // below can proceed in the same pass.
        if (sub.pull && sub.pull->answered && (!sub.messages.empty() || now >= sub.pull->until || now >= sub.ends)) {
            due.push_back(Respond(sub));
        }
        // All queued messages go into one Notify.
        if (!sub.consumer.empty() && !sub.messages.empty()) {
            std::string messages;
            for (const std::string &m : sub.messages) messages += m;
            sub.messages.clear();
            Queue(sub.consumer, Envelope(Element("wsnt:Notify", messages)));
        }
        // A subscription whose pull has no callback yet is kept past its end; the first pass after
        // Attach answers it and then erases it.
        if (now >= sub.ends && !sub.pull) {
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

// A Notify for the notifier's thread, so that a consumer that does not
// answer holds up nobody; past the line's length the oldest goes, counted.
void XmlOnvifEvents::Queue(std::string to, std::string body) {
    std::lock_guard<std::mutex> lock(notifyMutex_);
    // The same cap as a subscription's queue: with 100 Notifies waiting, one more drops the
    // oldest.
    if (notifies_.size() == kQueued) {
        notifies_.pop_front();
        bus_.CountDrop("onvif");
    }
    notifies_.emplace_back(std::move(to), std::move(body));
    notifying_.notify_one();
}

// Each Notify POSTed to its consumer, tried twice; one that does not answer
// is logged, and its subscription ends at its termination time all the same.
void XmlOnvifEvents::Notifier() {
    // The lock is released only during the POST, so Queue, which the pump calls under mutex_,
    // waits for list operations and never for the network.
    std::unique_lock<std::mutex> lock(notifyMutex_);
    while (true) {
        notifying_.wait(lock, [this] { return stopping_.load() || !notifies_.empty(); });
        // Notifies still waiting are discarded at stop.
        if (stopping_.load()) return;
        const auto [to, body] = std::move(notifies_.front());
        notifies_.pop_front();
        lock.unlock();
        std::string why;
        bool sent = false;
        // Up to two tries, cut short by stop; why keeps the last failure.
        for (int tries = 0; tries < kNotifyTries && !sent && !stopping_.load(); ++tries) {
            sent = PostNotify(to, body, kNotifyDeadline, &why);
        }
        if (!sent) LogAs(Level::kWarning, "onvif notify", "ONVIF: a Notify to " + to + " was lost: " + why);
        lock.lock();
    }
}

}  // namespace

// The threads run from construction until Stop or destruction.
std::unique_ptr<OnvifEvents> MakeOnvifEvents(EventBus &events, std::vector<int> cameras, int maxSubscriptions) {
    return std::make_unique<XmlOnvifEvents>(events, std::move(cameras), maxSubscriptions);
}

}  // namespace twincam::serve
