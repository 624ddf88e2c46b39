/*
 * Names and writes the outputs that give each frame a file of its own. FileFor builds the name
 * from the camera and sequence, or from the stereo pair number. Write joins that name to the
 * directory, passes it to the format's write function in write_, and counts each success.
 * WritePair either writes the two frames one by one or joins them into a single wide NV12 frame.
 * WriteRaw puts a byte buffer into a file.
 */
#include "file_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nv12.h"

namespace twincam::capture {

std::string FileSink::FileFor(const Frame &frame) const {
    char name[64];
    // A negative pair marks a frame read on its own. Example: camera 1, sequence 42 gives
    // "cam1-000042" plus the extension.
    if (frame.pair < 0) {
        std::snprintf(name, sizeof name, "cam%d-%06lld", frame.camera, frame.sequence);
    } else if (sideBySide_) {
        std::snprintf(name, sizeof name, "pair-%06ld", frame.pair);
    } else {
        std::snprintf(name, sizeof name, "pair-%06ld-cam%d", frame.pair, frame.camera);
    }
    return name + extension_;
}

std::string FileSink::Write(const Frame &frame) {
    std::string error = write_(frame, (std::filesystem::path(dir_) / FileFor(frame)).string());
    if (error.empty()) ++files_;
    return error;
}

// Side by side, the pair is one frame twice as wide, under the pair's name.
std::string FileSink::WritePair(const FramePtr &first, const FramePtr &second) {
    if (!sideBySide_) return FrameSink::WritePair(first, second);
    const common::Nv12Image joined = common::SideBySide(first->view(), second->view());
    // The copy keeps the first frame's camera, sequence, pair and read time, so FileFor gives the
    // pair's name. Only its size and data change, and the data points into joined, which is
    // destroyed when WritePair returns.
    Frame both = *first;
    both.width = joined.width;
    both.height = joined.height;
    both.data = joined.bytes.data();
    both.size = joined.bytes.size();
    return Write(both);
}

std::string WriteRaw(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot create " + path + ": " + std::strerror(errno);
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // errno is saved straight after fwrite because fclose may change it. A failed close after a
    // good write reports fclose's errno; a short write reports fwrite's.
    const int err = errno;
    if (std::fclose(f) != 0 || !ok) return "cannot write " + path + ": " + std::strerror(ok ? errno : err);
    return {};
}

}  // namespace twincam::capture
