#include "net/packet/ByteReader.h"

#include <cstring>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

uint8_t ByteReader::readU8()
{
    if (!canRead(1)) {
        failed_ = true;
        return 0;
    }
    return data_[pos_++];
}

uint16_t ByteReader::readU16()
{
    if (!canRead(2)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t ByteReader::readU32()
{
    if (!canRead(4)) {
        failed_ = true;
        pos_ = size_;
        return 0;
    }
    uint32_t v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
                 (uint32_t(data_[pos_ + 2]) << 8) | uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return v;
}

void ByteReader::readBytes(uint8_t* out, size_t n)
{
    if (!canRead(n)) {
        failed_ = true;
        pos_ = size_;
        return;
    }
    if (n)
        std::memcpy(out, data_ + pos_, n);
    pos_ += n;
}

std::vector<uint8_t> ByteReader::readVector(size_t n)
{
    if (!canRead(n)) {
        failed_ = true;
        n = remaining();
    }
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
}

void ByteReader::skip(size_t n)
{
    if (!canRead(n)) {
        failed_ = true;
        n = remaining();
    }
    pos_ += n;
}

ByteReader ByteReader::take(size_t n)
{
    if (n > remaining())
        n = remaining();
    ByteReader sub(data_ + pos_, n);
    pos_ += n;
    return sub;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
