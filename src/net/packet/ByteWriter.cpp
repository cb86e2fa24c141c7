#include "net/packet/ByteWriter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

void ByteWriter::writeU16(uint16_t v)
{
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::writeU32(uint32_t v)
{
    out_.push_back(static_cast<uint8_t>(v >> 24));
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::writeBytes(const uint8_t* data, size_t n)
{
    if (n)
        out_.insert(out_.end(), data, data + n);
}

uint32_t checksumAdd(uint32_t sum, const uint8_t* data, size_t n)
{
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

uint16_t checksumFinish(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
