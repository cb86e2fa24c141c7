/*
 * Moves a cursor over runs of bytes, never past the end; a short read sets failed_, while take
 * just shortens its range.
 */
#include "net/packet/ByteReader.h"

#include <cstring>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

void ByteReader::readBytes(uint8_t* out, size_t n) {
    if (!canRead(n)) {
        failed_ = true;
        // Leaves nothing to read, so later non-empty reads fail too.
        pos_ = size_;
        return;
    }
    if (n)
        std::memcpy(out, data_ + pos_, n);
    pos_ += n;
}

std::vector<uint8_t> ByteReader::readVector(size_t n) {
    if (!canRead(n)) {
        failed_ = true;
        n = remaining();
    }
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
}

void ByteReader::skip(size_t n) {
    if (!canRead(n)) {
        failed_ = true;
        n = remaining();
    }
    pos_ += n;
}

ByteReader ByteReader::take(size_t n) {
    // With 3 bytes left, take(10) gives a 3-byte reader and failed_ stays unchanged.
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
