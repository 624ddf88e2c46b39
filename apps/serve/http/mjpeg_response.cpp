/*
 * Serves one client's JPEGs from JpegFrames, one part at a time. Read copies bytes from the
 * current part, which is the head, then the JPEG, then the closing CRLF. When the part is used up,
 * NextPart reports that JPEG as delivered and asks for one newer than number_, parking the client
 * if there is none yet. A snapshot has no head or CRLF and ends after its one JPEG.
 */
#include "mjpeg_response.h"

#include <algorithm>
#include <cstring>
#include <string_view>


namespace twincam::serve {
namespace {
constexpr std::string_view kPartEnd = "\r\n";
}  // namespace

MjpegResponse::MjpegResponse(JpegFrames *jpeg, bool multipart, std::function<void()> park, std::function<void()> wake,
                             ClientSlot slot)
    : jpeg_frames_(jpeg), multipart_(multipart), park_(std::move(park)), wake_(std::move(wake)),
      slot_(std::move(slot)), attached_(jpeg->Attach(&number_)) {}

// This is 0 before the first JPEG, so the first Read finds offset_ equal to it and fetches a part.
size_t MjpegResponse::PartSize() const {
    return jpeg_ ? head_.size() + jpeg_->bytes.size() + (multipart_ ? kPartEnd.size() : 0) : 0;
}

bool MjpegResponse::NextPart() {
    if (jpeg_) {
        jpeg_frames_->Delivered(jpeg_->readAt);
        // A snapshot's second call ends the response here, after its only JPEG has been marked
        // delivered.
        if (!multipart_) {
            ended_ = true;
            return false;
        }
    }
    Jpeg next;
    const NextJpeg got = jpeg_frames_->NextOrPark(number_, &next, park_, wake_);
    if (got != NextJpeg::kReady) {
        ended_ = got == NextJpeg::kEnded;
        return false;
    }
    jpeg_ = std::move(next);
    number_ = jpeg_->number;
    offset_ = 0;
    if (multipart_) {
        head_ = "--" + std::string(kBoundary) + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                std::to_string(jpeg_->bytes.size()) + "\r\n\r\n";
    }
    return true;
}

ssize_t MjpegResponse::Read(char *buf, size_t max) {
    if (ended_) return -1;
    // With a 60-byte head and a 1000-byte JPEG, the part is 1062 bytes, so a new JPEG is asked for
    // once offset_ reaches 1062; a parked client gets 0.
    if (offset_ == PartSize() && !NextPart()) return ended_ ? -1 : 0;
    const std::string_view pieces[] = {head_, jpeg_->bytes, multipart_ ? kPartEnd : std::string_view()};
    size_t written = 0, start = 0;
    for (const std::string_view piece : pieces) {
        // start is each piece's offset within the part. With offset_ 50, max 20 and a 60-byte
        // head, this copies 10 head bytes and then 10 JPEG bytes.
        if (offset_ < start + piece.size() && written < max) {
            const size_t from = offset_ - start, n = std::min(piece.size() - from, max - written);
            std::memcpy(buf + written, piece.data() + from, n);
            written += n;
            offset_ += n;
        }
        start += piece.size();
    }
    return static_cast<ssize_t>(written);
}

}  // namespace twincam::serve
