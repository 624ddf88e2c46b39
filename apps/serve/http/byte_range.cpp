/*
 * Parses one Range header against a known body size into a first byte and a count. Unknown forms
 * fall back to the whole body.
 */
#include "byte_range.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace twincam::serve {

bool ByteRange(std::string_view range, long long size, long long *first, long long *count) {
    *first = 0;
    *count = size;
    long long a = -1, b = -1;
    char extra = 0;
    const std::string text(range);
    if (text.empty() || text.find(',') != std::string::npos) return true;
    // With a size of 1000, "bytes=-200" gives bytes 800..999, a count of 200; a larger N clamps to
    // the start. The trailing %c makes any extra text fail the match.
    if (std::sscanf(text.c_str(), "bytes=-%lld%c", &b, &extra) == 1 && b >= 0) {
        a = std::max(0LL, size - b), b = size - 1;
    } else if (std::sscanf(text.c_str(), "bytes=%lld-%lld%c", &a, &b, &extra) == 2 && a >= 0 && b >= a) {
        b = std::min(b, size - 1);
    } else if (std::sscanf(text.c_str(), "bytes=%lld-%c", &a, &extra) == 1 && a >= 0) {
        b = size - 1;
    } else {
        return true;  // not a range we know: the whole file
    }
    // A start past the end, or an empty body, cannot be met. "bytes=-0" lands here too, since a
    // equals size.
    if (a >= size || size == 0) return false;
    *first = a;
    *count = b - a + 1;
    return true;
}

}  // namespace twincam::serve
