#include "device_identity.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

namespace twincam::serve {
namespace {

// FNV-1a: the same on every build and machine, unlike std::hash.
uint64_t Fnv(const std::string &text, uint64_t hash) {
    for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

}  // namespace

DeviceIdentity IdentityOf(const std::string &seed) {
    const uint64_t a = Fnv("twincam-serve " + seed, 14695981039346656037ULL), b = Fnv(seed + " twincam-serve", a);
    char serial[17], uuid[64];
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(a));
    // A name-based UUID's version and variant bits, so that it reads as one.
    std::snprintf(uuid, sizeof uuid, "urn:uuid:%08llx-%04llx-5%03llx-%04llx-%012llx",
                  static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xffff),
                  static_cast<unsigned long long>(a & 0xfff), static_cast<unsigned long long>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return {serial, uuid};
}

DeviceIdentity MachineIdentity() {
    std::string id;
    std::getline(std::ifstream("/etc/machine-id"), id);
    if (id.empty()) {
        char name[256] = "";
        gethostname(name, sizeof name - 1);
        id = name;
    }
    return IdentityOf(id);
}

}  // namespace twincam::serve
