// The viewers a server lets in at once (--max-clients): a client watching
// holds a slot, given back when the last holder lets go of it, on every path.
#ifndef TWINCAM_SERVE_CLIENT_SLOTS_H
#define TWINCAM_SERVE_CLIENT_SLOTS_H

#include <atomic>
#include <memory>

namespace twincam::serve {

class ClientSlots;

// One client's share; empty when none was free. Copies share it.
class ClientSlot {
public:
    ClientSlot() = default;
    explicit operator bool() const { return static_cast<bool>(held_); }
    void Reset() { held_.reset(); }

private:
    friend class ClientSlots;
    explicit ClientSlot(std::shared_ptr<void> held) : held_(std::move(held)) {}
    std::shared_ptr<void> held_;
};

class ClientSlots {
public:
    explicit ClientSlots(int most) : most_(most) {}
    // A new limit: slots held past it stay until they are given back.
    void SetMost(int most) { most_.store(most); }
    // A slot, or an empty one past the limit.
    ClientSlot Take() {
        if (taken_.fetch_add(1) >= most_.load()) {
            taken_.fetch_sub(1);
            return {};
        }
        return ClientSlot(std::shared_ptr<void>(this, [](ClientSlots *slots) { slots->taken_.fetch_sub(1); }));
    }
    int taken() const { return taken_.load(); }

private:
    std::atomic<int> most_;
    std::atomic<int> taken_{0};
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CLIENT_SLOTS_H
