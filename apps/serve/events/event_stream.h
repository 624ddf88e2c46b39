// GET /events: the events as a text/event-stream, each as JSON under an
// `event:` line naming its kind, after one `state` message with every
// channel's state; at most a few clients at once (503 past them), each with
// a bounded queue of its own that drops its oldest, counted.
#ifndef TWINCAM_SERVE_EVENT_STREAM_H
#define TWINCAM_SERVE_EVENT_STREAM_H

#include <memory>
#include <mutex>
#include <vector>

#include "event_bus.h"
#include "front_end.h"
#include "reply.h"

namespace twincam::serve {

// The state message's JSON: {"cam0":{"up":true,"motion":false,"since":...},...}.
std::string StatesJson(const ChannelStates &states);
// One event as a server-sent event's lines.
std::string SseMessage(const Event &event);

class EventStreams : public FrontEnd {
public:
    static constexpr int kMaxClients = 16;
    static constexpr size_t kQueued = 256;

    explicit EventStreams(EventBus &events) : events_(events) {}
    void Stop() override;
    const char *name() const override { return "events"; }
    void AddRoutes(Served &served) override;
    // The reply to GET /events.
    Reply Open();

private:
    EventBus &events_;
    ClientSlots clients_{kMaxClients};
    std::mutex mutex_;
    std::vector<std::weak_ptr<EventQueue>> queues_;
};

// The /events front end: no options; it runs wherever there are events.
struct EventsOptions : FrontEndOptions {
    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<EventsOptions>(); }
    void Add(CLI::App &) override {}
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_EVENT_STREAM_H
