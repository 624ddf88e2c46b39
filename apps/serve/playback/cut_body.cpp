/*
 * Hands out a cut layout's bytes in order. It finds the piece holding the current position, then
 * copies from that piece's made bytes or preads from its recorded file, and moves the position on.
 * One descriptor stays open and is reused while reads stay in the same file.
 */
#include "cut_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace twincam::serve {

CutBody::CutBody(std::shared_ptr<const CutLayout> layout, int64_t first, int64_t count, std::shared_ptr<void> slot)
    : layout_(std::move(layout)), at_(first), end_(first + count), slot_(std::move(slot)) {}

CutBody::~CutBody() {
    if (fd_ >= 0) close(fd_);
}

ssize_t CutBody::Read(char *buf, size_t max, const std::function<void()> &, std::function<void()>) {
    if (at_ >= end_) return -1;
    const auto &starts = layout_->starts;
    // upper_bound finds the first piece starting after at_, so the one before holds it; with
    // starts {0, 900} and at_ 950, i = 1 and into = 50.
    const size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at_) - starts.begin()) - 1;
    const CutPiece &piece = layout_->pieces[i];
    const int64_t into = at_ - starts[i];
    const auto n = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(max), piece.length - into, end_ - at_}));
    if (piece.bytes != nullptr) {
        std::memcpy(buf, piece.bytes->data() + into, n);
    } else {
        // Compares the pointers, not the text, so chunks that share one path string share the open
        // descriptor.
        if (openPath_ != piece.path.get()) {
            if (fd_ >= 0) close(fd_);
            fd_ = open(piece.path->c_str(), O_RDONLY | O_CLOEXEC);
            openPath_ = piece.path.get();
        }
        // A file deleted under the cut ends it short: the client sees a body cut, never other bytes.
        if (fd_ < 0 || pread(fd_, buf, n, piece.offset + into) != static_cast<ssize_t>(n)) return -1;
    }
    // at_ reaching end_ makes the next Read return -1, which ends the body.
    at_ += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

}  // namespace twincam::serve
