#include "capture_sei.h"

namespace twincam::common {
namespace {

void Put(std::string *out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string CaptureSei(const std::vector<CaptureTime> &times) {
    std::string payload(kCaptureSeiUuid.begin(), kCaptureSeiUuid.end());
    payload.push_back(1);
    payload.push_back(static_cast<char>(times.size()));
    for (const CaptureTime &t : times) {
        payload.push_back(static_cast<char>(t.camera));
        payload.push_back(0);
        Put(&payload, static_cast<uint64_t>(t.sequence), 8);
        Put(&payload, static_cast<uint64_t>(t.cameraNs), 8);
        Put(&payload, static_cast<uint64_t>(t.utcNs), 8);
    }
    std::string rbsp;
    rbsp.push_back(5);  // user data unregistered
    for (size_t left = payload.size(); ; left -= 255) {  // its size, in bytes of 255 and the rest
        rbsp.push_back(static_cast<char>(left >= 255 ? 255 : left));
        if (left < 255) break;
    }
    rbsp += payload;
    rbsp.push_back(static_cast<char>(0x80));  // rbsp trailing bits
    std::string nal("\0\0\0\1\6", 5);
    int zeros = 0;
    for (const char c : rbsp) {
        const auto byte = static_cast<uint8_t>(c);
        if (zeros >= 2 && byte <= 3) {  // a start code or its look-alike cannot appear inside
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(c);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

size_t FirstSlice(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const int type = data[i + 3] & 0x1f;
        if (type >= 1 && type <= 5) return i > 0 && data[i - 1] == 0 ? i - 1 : i;
    }
    return size;
}

}  // namespace twincam::common
