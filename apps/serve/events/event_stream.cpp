/*
 * Serves GET /events as a server-sent event stream, with one EventBus queue per client. Open takes
 * a client slot, subscribes together with a state snapshot, and hands the HTTP side an
 * EventStream. That stream is a pulled body that first yields a retry hint and the state message,
 * then one message per event. When its queue is empty it parks with the server's callbacks and
 * returns 0 until woken; once the queue ends, through the bus or Stop, it returns -1.
 */
#include "event_stream.h"

#include <cstring>

#include "figure_text.h"
#include "router.h"

namespace twincam::serve {

namespace {

class EventStream : public PulledBody {
public:
    EventStream(std::shared_ptr<EventQueue> queue, const ChannelStates &states, ClientSlot slot)
        : queue_(std::move(queue)), slot_(std::move(slot)),
          // A browser that loses the stream comes back in a second.
          pending_("retry: 1000\n\nevent: state\ndata: " + StatesJson(states) + "\n\n") {}

    // Copies out of pending_ a piece at a time: 250 pending bytes read with max 100 give 100, 100,
    // then 50, and only then is the next event fetched.
    ssize_t Read(char *buf, size_t max, const std::function<void()> &park, std::function<void()> wake) override {
        if (offset_ == pending_.size()) {
            Event event;
            switch (queue_->NextOrPark(&event, park, std::move(wake))) {
                // 0 means no data yet; the wake callback runs once an event arrives or the queue
                // ends.
                case NextEvent::kParked: return 0;
                case NextEvent::kEnded: return -1;
                case NextEvent::kReady: break;
            }
            pending_ = SseMessage(event);
            offset_ = 0;
        }
        const size_t n = std::min(max, pending_.size() - offset_);
        std::memcpy(buf, pending_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    const std::shared_ptr<EventQueue> queue_;
    // Kept for the stream's life, so the slot stays taken as long as the body exists.
    ClientSlot slot_;
    std::string pending_;
    size_t offset_ = 0;
};

}  // namespace

std::string StatesJson(const ChannelStates &states) {
    std::string json = "{";
    for (const auto &[id, state] : states) {
        // A comma goes before every entry but the first; json is only "{" until then.
        if (json.size() > 1) json += ",";
        json += JsonString(ChannelText(id)) + ":{\"up\":" + (state.up ? "true" : "false") +
                ",\"motion\":" + (state.motion ? "true" : "false") + "}";
    }
    return json + "}";
}

std::string SseMessage(const Event &event) {
    return std::string("event: ") + KindName(event.kind) + "\ndata: " + EventJson(event) + "\n\n";
}

Reply EventStreams::Open() {
    ClientSlot slot = clients_.Take();
    // Once kMaxClients streams are open, the reply is TooMany and no queue is subscribed.
    if (!slot) return TooMany();
    ChannelStates states;
    // Every /events client shares the consumer name "events", so their drops add up in one
    // counter.
    auto queue = events_.Subscribe("events", kQueued, &states);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::weak_ptr<EventQueue>> live;
        for (auto &q : queues_) {
            if (!q.expired()) live.push_back(std::move(q));
        }
        live.push_back(queue);
        queues_.swap(live);
    }
    // X-Accel-Buffering: no asks a proxy that honours it to pass each message on unbuffered.
    Reply reply{200, "text/event-stream", {}, {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}}};
    reply.kind = Reply::Body::kPulled;
    reply.pulled = std::make_shared<EventStream>(std::move(queue), states, std::move(slot));
    return reply;
}

void EventStreams::AddRoutes(Served &served) {
    served.routes.push_back({"/events", [this](const Request &request) {
                                 // Under this route, any path other than exactly /events gets a
                                 // 404.
                                 if (request.path != "/events") return TextReply(404, "no such page\n");
                                 if (request.method != "GET") return NotAllowed("GET");
                                 return Open();
                             }});
}

// Ends every stream, so that the HTTP side stops with none parked.
void EventStreams::Stop() {
    std::vector<std::shared_ptr<EventQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &weak : queues_) {
            if (auto queue = weak.lock()) queues.push_back(std::move(queue));
        }
    }
    // Queues are ended outside the lock, as End may call a parked stream's wake.
    for (const auto &queue : queues) queue->End();
}

std::unique_ptr<FrontEnd> EventsOptions::Start(const FrontEndContext &context, std::string *) const {
    // Without a bus there is no front end, and the result is null.
    if (context.events == nullptr) return nullptr;
    return std::make_unique<EventStreams>(*context.events);
}

}  // namespace twincam::serve
