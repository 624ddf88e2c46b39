// A cut's bytes as the client's socket takes them: read from the layout's
// pieces (made bytes, or parts of recorded files) at the client's pace, so
// that what a cut holds in memory is its header alone, whatever its length.
#ifndef TWINCAM_SERVE_CUT_BODY_H
#define TWINCAM_SERVE_CUT_BODY_H

#include <memory>

#include "mp4_cut.h"
#include "reply.h"

namespace twincam::serve {

class CutBody : public PulledBody {
public:
    // Bytes [first, first + count) of layout; slot is held until the body goes.
    CutBody(std::shared_ptr<const CutLayout> layout, int64_t first, int64_t count, std::shared_ptr<void> slot);
    ~CutBody() override;
    // Never parks: a file is always there to read (or gone, and the body ends short).
    ssize_t Read(char *buf, size_t max, const std::function<void()> &park, std::function<void()> wake) override;

private:
    const std::shared_ptr<const CutLayout> layout_;
    int64_t at_;
    const int64_t end_;
    const std::shared_ptr<void> slot_;
    const std::string *openPath_ = nullptr;
    int fd_ = -1;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CUT_BODY_H
