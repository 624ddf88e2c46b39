// The one model of events: sources publish (the cameras' watch, motion,
// the recorder, the pushes), consumers subscribe (hooks, /events, ONVIF,
// MQTT). It keeps each channel's state as well as the edges, so that a new
// subscriber starts from the state, and it holds the edges to their order:
// a motion starts only on a camera that is up, ends only once started, and
// a camera that goes down ends its motion first. A consumer never blocks a
// source: each has a bounded queue that drops its oldest, counted.
#ifndef TWINCAM_SERVE_EVENT_BUS_H
#define TWINCAM_SERVE_EVENT_BUS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"

namespace twincam::serve {

// What a new subscriber learns first, per channel.
struct ChannelState {
    bool up = true;
    bool motion = false;
    double share = 0;  // of the motion on
    common::WallClock::time_point since{};  // of the state it is in, where it changed since start
};
using ChannelStates = std::map<int, ChannelState>;

enum class NextEvent { kReady, kParked, kEnded };

// One consumer's events, oldest first.
class EventQueue {
public:
    EventQueue(std::string consumer, size_t capacity, std::shared_ptr<std::atomic<long>> drops);
    // Waits up to timeout for the next event; false at the end or timeout.
    bool Next(common::Clock::duration timeout, Event *event);
    // The next event, or parks: park() is called under the queue's lock,
    // wake() once when one arrives or the queue ends.
    NextEvent NextOrPark(Event *event, const std::function<void()> &park, std::function<void()> wake);
    void End();
    long dropped() const;
    const std::string &consumer() const { return consumer_; }

    // From the bus: adds one, dropping the oldest when full.
    void Put(const Event &event);

private:
    const std::string consumer_;
    const size_t capacity_;
    const std::shared_ptr<std::atomic<long>> drops_;  // the consumer's, across its subscriptions
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
    std::function<void()> parked_;
    bool ended_ = false;
    long dropped_ = 0;
};

class EventBus {
public:
    // channels: the ones it keeps a state of from the start (up, no motion).
    explicit EventBus(const std::vector<int> &channels = {});
    EventBus(const EventBus &) = delete;
    EventBus &operator=(const EventBus &) = delete;

    // A queue of every event from now on, and (with state) the state it
    // starts from, taken at the same moment; it ends at End. consumer
    // names its drops in the figures.
    std::shared_ptr<EventQueue> Subscribe(const std::string &consumer, size_t capacity, ChannelStates *state = nullptr);
    // Publishes it where the state allows (see above); false where not.
    bool Publish(Event event);
    // Ends the motion on in channel (-1: in every channel), at time.
    void EndMotions(common::WallClock::time_point time, int channel = -1);
    ChannelStates States() const;
    // Counts an event a consumer dropped after its queue (a line of its own that was full).
    void CountDrop(const std::string &consumer);
    // Ends every queue; no event is published after.
    void End();

    // twincam_events_total, twincam_motion_active and the consumers' drops, as Prometheus' text.
    void AddMetrics(std::string &out) const;

private:
    void Deliver(const Event &event);  // with mutex_ held

    mutable std::mutex mutex_;
    ChannelStates states_;
    std::vector<std::weak_ptr<EventQueue>> queues_;
    std::map<std::string, std::shared_ptr<std::atomic<long>>> drops_;
    std::map<std::pair<EventKind, int>, long> counts_;
    uint64_t sequence_ = 0;
    bool ended_ = false;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_EVENT_BUS_H
