// What a consumer holds while it is attached to a channel's source, encoder
// or figures: letting go of it (or resetting it) detaches, so no path can
// leave a consumer behind.
#ifndef TWINCAM_SERVE_ATTACHMENT_H
#define TWINCAM_SERVE_ATTACHMENT_H

#include <functional>
#include <utility>

namespace twincam::serve {

class Attachment {
public:
    Attachment() = default;
    explicit Attachment(std::function<void()> detach) : detach_(std::move(detach)) {}
    ~Attachment() { Reset(); }
    Attachment(Attachment &&other) noexcept : detach_(std::exchange(other.detach_, nullptr)) {}
    Attachment &operator=(Attachment &&other) noexcept {
        if (this != &other) {
            Reset();
            detach_ = std::exchange(other.detach_, nullptr);
        }
        return *this;
    }
    Attachment(const Attachment &) = delete;
    Attachment &operator=(const Attachment &) = delete;

    // Detaches now; once it returns, nothing more is delivered.
    void Reset() {
        if (auto detach = std::exchange(detach_, nullptr)) detach();
    }
    explicit operator bool() const { return static_cast<bool>(detach_); }

private:
    std::function<void()> detach_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_ATTACHMENT_H
