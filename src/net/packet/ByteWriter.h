#pragma once
// Big-endian writer into a buffer sized beforehand: a packet is sized first
// and then written once, layer by layer, with no growing and copying. Writing
// past the end is a layer that wrote more than its getSize promised.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

/// Room already claimed in the buffer, written field by field with no more
/// checks: what a fixed-size header writes once its size is claimed.
class BlockWriter {
public:
    explicit BlockWriter(uint8_t* out) : next_(out) {}

    void writeU8(uint8_t v) { *next_++ = v; }
    void writeU16(uint16_t v) {
        next_[0] = uint8_t(v >> 8);
        next_[1] = uint8_t(v);
        next_ += 2;
    }
    void writeU32(uint32_t v) {
        next_[0] = uint8_t(v >> 24);
        next_[1] = uint8_t(v >> 16);
        next_[2] = uint8_t(v >> 8);
        next_[3] = uint8_t(v);
        next_ += 4;
    }
    void writeBytes(const uint8_t* data, size_t n) {
        std::memcpy(next_, data, n);
        next_ += n;
    }

private:
    uint8_t* next_;
};

class ByteWriter {
public:
    ByteWriter(uint8_t* out, size_t size) : start_(out), next_(out), end_(out + size) {}

    size_t position() const { return size_t(next_ - start_); }
    void writeU8(uint8_t v) { put(&v, 1); }
    void writeU16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        put(b, 2);
    }
    void writeU32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    void writeBytes(const uint8_t* data, size_t n) {
        if (n)
            put(data, n);
    }
    void writeBytes(const std::vector<uint8_t>& data) { writeBytes(data.data(), data.size()); }
    /// Claims the next n bytes, to be written as a block.
    BlockWriter writeBlock(size_t n) { return BlockWriter(claim(n)); }
    void writeZeros(size_t n) {
        if (n == 0)
            return;
        uint8_t* at = claim(n);
        std::memset(at, 0, n);
    }

private:
    // One copy per field: a fixed-size memcpy becomes a single store, and the
    // writer's own pointers are read once per field, not once per byte.
    void put(const uint8_t* data, size_t n) {
        uint8_t* at = claim(n);
        std::memcpy(at, data, n);
    }
    uint8_t* claim(size_t n) {
        uint8_t* at = next_;
        if (n > size_t(end_ - at))
            overflow();
        next_ = at + n;
        return at;
    }
    [[noreturn]] static void overflow();

    uint8_t* start_;
    uint8_t* next_;
    uint8_t* end_;
};

/// RFC 1071 sum of the bytes read as big-endian 16-bit words, not yet folded
/// or complemented; an odd last byte is the high byte of a word.
uint32_t checksumAdd(uint32_t sum, const uint8_t* data, size_t n);
/// Folds the carries of a sum and complements it: the checksum to write.
uint16_t checksumFinish(uint32_t sum);

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
