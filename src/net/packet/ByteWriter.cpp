#include "net/packet/ByteWriter.h"

#include <cstring>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

void ByteWriter::overflow() { throw std::length_error("ByteWriter: a layer wrote more bytes than its size"); }

uint32_t checksumAdd(uint32_t sum, const uint8_t* data, size_t n) {
    uint64_t s = sum;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time in host order, the carries wrapped around (RFC
    // 1071 section 2: the sum does not depend on the byte order, it comes out
    // byte-swapped), then folded to 16 bits and swapped back.
    uint64_t host = 0;
    for (; n >= 8; data += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, data, 8);
        host += word;
        host += host < word; // end-around carry
    }
    host = (host & 0xffffffffu) + (host >> 32);
    host = (host & 0xffffffffu) + (host >> 32);
    host = (host & 0xffff) + (host >> 16);
    host = (host & 0xffff) + (host >> 16);
    host = (host & 0xffff) + (host >> 16);
    s += uint16_t((host >> 8) | (host << 8));
#endif
    size_t i = 0;
    for (; i + 1 < n; i += 2)
        s += (uint32_t(data[i]) << 8) | data[i + 1];
    if (i < n)
        s += uint32_t(data[i]) << 8;
    while (s >> 32)
        s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
}

uint16_t checksumFinish(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
