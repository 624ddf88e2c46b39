/*
 * Writes and reads capture times carried in an H.264 user-data-unregistered SEI NAL unit.
 * CaptureSei lays out the UUID, a version byte of 1 and a count. It then adds 26 bytes per
 * capture: camera, a zero byte, and the sequence, camera time and UTC time as 8-byte big-endian
 * values. It adds the SEI message header and trailing bits, then escapes the result.
 * ParseCaptureSei finds SEI units, removes the escapes, walks the messages and returns the entries
 * of the first one it recognises. FirstSlice finds where the first slice begins.
 */
#include "capture_sei.h"

#include <algorithm>

namespace twincam::common {
namespace {

void Put(std::string *out, uint64_t value, int bytes) {
    // Writes the value big-endian: Put(0x0102, 2) appends 01 02. Get reads the same order back.
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t Get(const uint8_t *at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

// A NAL unit's RBSP (from after its header up to the next start code), each
// emulation prevention byte dropped.
std::string Unescaped(const uint8_t *data, size_t size) {
    std::string rbsp;
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        // Two zeros then 01 can only be a start code, because the writer escapes any look-alike.
        // Two zeros then 03 is an escape byte, which is dropped.
        if (zeros >= 2 && data[i] == 1) break;  // the next start code
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(static_cast<char>(data[i]));
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// Our captures in one SEI's RBSP, if a message of it is ours.
std::vector<CaptureTime> FromSei(const std::string &rbsp) {
    const auto *p = reinterpret_cast<const uint8_t *>(rbsp.data());
    size_t at = 0;
    // 0x80 is the trailing-bits byte, and it ends the message list.
    while (at < rbsp.size() && p[at] != 0x80) {
        size_t kind = 0, size = 0;
        while (at < rbsp.size() && p[at] == 0xff) kind += 255, ++at;
        if (at >= rbsp.size()) break;
        kind += p[at++];
        while (at < rbsp.size() && p[at] == 0xff) size += 255, ++at;
        if (at >= rbsp.size()) break;
        size += p[at++];
        // A message claiming more bytes than remain ends the parse, and nothing is returned.
        if (size > rbsp.size() - at) break;
        const uint8_t *payload = p + at;
        // The message must be type 5, carry the UUID and version 1, and be long enough for its
        // count. Example: a count of 2 needs 18 + 2 × 26 = 70 bytes.
        if (kind == 5 && size >= 18 && std::equal(kCaptureSeiUuid.begin(), kCaptureSeiUuid.end(), payload) && payload[16] == 1 &&
            size >= 18 + 26u * payload[17]) {
            std::vector<CaptureTime> times;
            for (int i = 0; i < payload[17]; ++i) {
                const uint8_t *e = payload + 18 + 26 * i;
                // e[1] is the zero byte the writer puts after the camera, and it is skipped.
                times.push_back({e[0], static_cast<long long>(Get(e + 2, 8)), static_cast<int64_t>(Get(e + 10, 8)),
                                 static_cast<int64_t>(Get(e + 18, 8))});
            }
            return times;
        }
        at += size;
    }
    return {};
}

}  // namespace

std::vector<CaptureTime> ParseCaptureSei(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        // The low five bits of the byte after 00 00 01 are the NAL type, and 6 is SEI; a four-byte
        // start code matches at its last three bytes.
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 0x1f) != 6) continue;
        std::vector<CaptureTime> times = FromSei(Unescaped(data + i + 4, size - i - 4));
        if (!times.empty()) return times;
    }
    return {};
}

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
    // The size uses the same 255 coding. 70 gives one byte of 70, 300 gives 255 then 45, and
    // exactly 255 gives 255 then 0.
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
        // After two zeros, any byte from 0 to 3 gets a 3 put before it, which Unescaped later
        // removes.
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
        // NAL types 1 to 5 are slices. A zero before the match is included so a four-byte start
        // code is returned whole; with no slice the result is size.
        if (type >= 1 && type <= 5) return i > 0 && data[i - 1] == 0 ? i - 1 : i;
    }
    return size;
}

}  // namespace twincam::common
