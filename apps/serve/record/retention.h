// What recordings are kept: once a second the oldest segments go past
// --record-max-age or --record-max-bytes, and, whatever the options, while
// the disk is under 5% free or after a write failed for space; a segment
// being written (or finished) stays.
#ifndef TWINCAM_SERVE_RETENTION_H
#define TWINCAM_SERVE_RETENTION_H

#include <functional>
#include <map>
#include <set>
#include <string>

#include "recordings.h"

namespace twincam::serve {

struct RetentionLimits {
    double maxAgeSeconds = 0;  // 0: no limit
    long long maxBytes = 0;    // 0: no limit
};

// Deletes what goes, oldest first, calling deleted(camera) for each;
// writing: the paths that stay whatever the limits; spaceShort: a write
// failed for space (one segment goes for it, then as long as the disk is
// short). What goes leaves the index too. Returns the bytes each camera's segments hold on disk after.
std::map<int, long long> Retain(Recordings &recordings, const RetentionLimits &limits, const std::set<std::string> &writing,
            bool spaceShort, const std::function<void(int camera)> &deleted);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RETENTION_H
