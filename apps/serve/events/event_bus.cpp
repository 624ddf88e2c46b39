/*
 * Carries events from their sources to each subscriber's bounded queue, and keeps every channel's
 * up and motion state so that edges stay in order and a new subscriber starts from a consistent
 * state. Publish checks an event against its channel's state under the bus lock and updates that
 * state. Deliver then numbers and counts the event and offers a copy to every queue still alive. A
 * reader is woken either through a condition variable (Next) or through a stored callback
 * (NextOrPark), and End on the bus ends every queue. Drop counters are kept per consumer name,
 * outlive single subscriptions, and are reported by AddMetrics with the event counts.
 */
#include "event_bus.h"

#include "figure_text.h"

namespace twincam::serve {

EventQueue::EventQueue(std::string consumer, size_t capacity, std::shared_ptr<std::atomic<long>> drops)
    : consumer_(std::move(consumer)), capacity_(capacity > 0 ? capacity : 1), drops_(std::move(drops)) {}

void EventQueue::Put(const Event &event) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        // When the queue is full, the oldest event goes so that the newest is kept, and the drop
        // is counted for this queue and for the consumer; with capacity 256, the 257th event pops
        // the first and dropped_ becomes 1.
        if (events_.size() == capacity_) {
            events_.pop_front();
            ++dropped_;
            ++*drops_;
        }
        events_.push_back(event);
        // The parked wake is taken and cleared under the lock so that it runs at most once. It is
        // called after unlocking so that the callback may take other locks or read this queue
        // again.
        wake = std::move(parked_);
        parked_ = nullptr;
    }
    arrived_.notify_all();
    if (wake) wake();
}

bool EventQueue::Next(common::Clock::duration timeout, Event *event) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, timeout, [this] { return !events_.empty() || ended_; });
    // Events left when the queue ends are still handed out; the result is false only when none is
    // left, on timeout or at the end.
    if (events_.empty()) return false;
    *event = std::move(events_.front());
    events_.pop_front();
    return true;
}

NextEvent EventQueue::NextOrPark(Event *event, const std::function<void()> &park, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!events_.empty()) {
        *event = std::move(events_.front());
        events_.pop_front();
        return NextEvent::kReady;
    }
    // Checked after the events, so a reader drains what arrived before the end.
    if (ended_) return NextEvent::kEnded;
    // Parked before the wake is kept: a wake always follows its park.
    park();
    parked_ = std::move(wake);
    return NextEvent::kParked;
}

void EventQueue::End() {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No Put lands after this, and a parked reader is woken so that it sees kEnded.
        ended_ = true;
        wake = std::move(parked_);
        parked_ = nullptr;
    }
    arrived_.notify_all();
    if (wake) wake();
}

long EventQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

EventBus::EventBus(const std::vector<int> &channels) {
    for (int channel : channels) states_[channel] = ChannelState{};
}

std::shared_ptr<EventQueue> EventBus::Subscribe(const std::string &consumer, size_t capacity, ChannelStates *state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is one counter per consumer name, shared by all its queues, so drops add up across
    // reconnects.
    auto &drops = drops_[consumer];
    if (drops == nullptr) drops = std::make_shared<std::atomic<long>>(0);
    auto queue = std::make_shared<EventQueue>(consumer, capacity, drops);
    // A queue made after the bus ended starts ended, so its reader never waits.
    if (ended_) queue->End();
    // Queues gone are forgotten as new ones come, so that the list stays as long as the subscribers.
    std::vector<std::weak_ptr<EventQueue>> live;
    for (auto &q : queues_) {
        if (!q.expired()) live.push_back(std::move(q));
    }
    live.push_back(queue);
    queues_.swap(live);
    // The state is copied under the same lock as the queue's registration, so no event falls
    // between the state and the first queued event.
    if (state != nullptr) *state = states_;
    return queue;
}

bool EventBus::Publish(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    ChannelState scratch;  // an event of no channel changes no state
    // operator[] gives a channel not named at construction a default state, up with no motion, at
    // its first event.
    ChannelState &state = event.channel >= 0 ? states_[event.channel] : scratch;
    switch (event.kind) {
        case EventKind::kMotionStart:
            // Rejected: a motion on a camera that is down, or a second start without an end.
            if (!state.up || state.motion) return false;
            state.motion = true;
            state.share = event.share;
            state.since = event.time;
            break;
        case EventKind::kMotionEnd:
            if (!state.motion) return false;
            state.motion = false;
            state.share = 0;
            state.since = event.time;
            break;
        case EventKind::kCameraLost:
            if (!state.up) return false;
            if (state.motion) {
                // A motion-end is made at the loss's time and delivered first, so it gets the
                // lower sequence number.
                Event end{EventKind::kMotionEnd, event.channel, event.time};
                state.motion = false;
                state.share = 0;
                Deliver(end);
            }
            state.up = false;
            state.since = event.time;
            break;
        case EventKind::kCameraBack:
            if (state.up) return false;
            state.up = true;
            state.since = event.time;
            break;
        // Segment, disk and push events change no state and always go out while the bus runs.
        default:
            break;
    }
    Deliver(event);
    return true;
}

void EventBus::Deliver(const Event &event) {
    Event numbered = event;
    // Sequence numbers start at 1 and rise by one for each delivered event, across all channels.
    numbered.sequence = ++sequence_;
    ++counts_[{numbered.kind, numbered.channel}];
    for (const auto &weak : queues_) {
        // Expired queues are skipped here and pruned at the next Subscribe.
        if (const auto queue = weak.lock()) queue->Put(numbered);
    }
}

void EventBus::EndMotions(common::WallClock::time_point time, int channel) {
    std::vector<int> on;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &[id, state] : states_) {
            if (state.motion && (channel < 0 || id == channel)) on.push_back(id);
        }
    }
    // These are published after the lock is released because Publish takes the same mutex, which
    // is not recursive. Each Publish rechecks the state, so a motion ended in between gives false
    // and no second end.
    for (int id : on) Publish(Event{EventKind::kMotionEnd, id, time});
}

ChannelStates EventBus::States() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

void EventBus::CountDrop(const std::string &consumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto &drops = drops_[consumer];
    if (drops == nullptr) drops = std::make_shared<std::atomic<long>>(0);
    ++*drops;
}

void EventBus::End() {
    std::vector<std::shared_ptr<EventQueue>> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        for (const auto &weak : queues_) {
            if (auto queue = weak.lock()) queues.push_back(std::move(queue));
        }
    }
    // Queues are ended outside the bus lock, since ending one may run its reader's wake callback.
    for (const auto &queue : queues) queue->End();
}

void EventBus::AddMetrics(std::string &out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    MetricFamily(out, "twincam_events_total", "counter", "Events published, by kind and channel (\"\" for none)");
    // Every channel's motion and camera rows from the start, so that a rate over them needs no first event.
    std::map<std::pair<EventKind, int>, long> rows = counts_;
    for (const auto &[id, state] : states_) {
        for (EventKind kind : {EventKind::kMotionStart, EventKind::kMotionEnd, EventKind::kCameraLost, EventKind::kCameraBack}) {
            rows.emplace(std::make_pair(kind, id), 0);
        }
    }
    for (const auto &[row, count] : rows) {
        out += "twincam_events_total{kind=\"" + std::string(KindName(row.first)) + "\",channel=\"" +
               LabelValue(ChannelText(row.second)) + "\"} " + std::to_string(count) + "\n";
    }
    MetricFamily(out, "twincam_motion_active", "gauge", "Whether motion is on in the channel's picture");
    for (const auto &[id, state] : states_) {
        out += "twincam_motion_active{channel=\"" + LabelValue(ChannelText(id)) + "\"} " + (state.motion ? "1" : "0") + "\n";
    }
    MetricFamily(out, "twincam_event_drops_total", "counter",
                 "Events a consumer's full queue dropped, oldest first, by consumer");
    for (const auto &[consumer, drops] : drops_) {
        // drops_ also holds consumers with no live queue and those counted only through CountDrop.
        out += "twincam_event_drops_total{consumer=\"" + LabelValue(consumer) + "\"} " + std::to_string(drops->load()) + "\n";
    }
}

}  // namespace twincam::serve
