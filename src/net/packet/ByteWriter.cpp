#include "net/packet/ByteWriter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

uint32_t checksumAdd(uint32_t sum, const uint8_t* data, size_t n) {
    uint64_t s = sum;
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
