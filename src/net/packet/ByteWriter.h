#pragma once
// Big-endian writer that appends to a byte vector.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    size_t position() const { return out_.size(); }
    void writeU8(uint8_t v) { out_.push_back(v); }
    void writeU16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        out_.insert(out_.end(), b, b + 2);
    }
    void writeU32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        out_.insert(out_.end(), b, b + 4);
    }
    void writeBytes(const uint8_t* data, size_t n) {
        if (n)
            out_.insert(out_.end(), data, data + n);
    }
    void writeBytes(const std::vector<uint8_t>& data) { writeBytes(data.data(), data.size()); }
    void writeZeros(size_t n) { out_.insert(out_.end(), n, 0); }

private:
    std::vector<uint8_t>& out_;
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
