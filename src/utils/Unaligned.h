#pragma once
// Reads and writes of a value at any byte position of a buffer, in host byte
// order: wire headers put their fields at offsets a cast cannot use.

#include <cstdint>
#include <cstring>

namespace vx {
namespace ravlet {
namespace utils {

template <typename T> T loadUnaligned(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void storeUnaligned(uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

} // namespace utils
} // namespace ravlet
} // namespace vx
