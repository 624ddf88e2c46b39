// The byte ranges a reply of a known size answers (a <video> element seeks
// with them).
#ifndef TWINCAM_SERVE_BYTE_RANGE_H
#define TWINCAM_SERVE_BYTE_RANGE_H

#include <string_view>

namespace twincam::serve {

// "bytes=A-B", "bytes=A-" or "bytes=-N" of a body of size bytes: true with
// the first byte and the count; false when the range cannot be met. A range
// of another form (several ranges) is none: the whole body.
bool ByteRange(std::string_view range, long long size, long long *first, long long *count);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_BYTE_RANGE_H
