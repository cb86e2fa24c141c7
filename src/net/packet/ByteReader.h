#pragma once
// Bounds-checked big-endian reader over captured bytes. It never throws:
// reading past the end yields zeros and marks the reader as failed, so a
// parser checks `canRead` before a header and `failed` where it must.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool canRead(size_t n) const { return n <= remaining(); }
    bool failed() const { return failed_; }
    const uint8_t* current() const { return data_ + pos_; }

    uint8_t readU8() {
        if (!canRead(1))
            return fail();
        return data_[pos_++];
    }
    uint16_t readU16() {
        if (!canRead(2))
            return fail();
        uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t readU32() {
        if (!canRead(4))
            return fail();
        uint32_t v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
                     (uint32_t(data_[pos_ + 2]) << 8) | uint32_t(data_[pos_ + 3]);
        pos_ += 4;
        return v;
    }
    /// Copies n bytes into out; on a short read copies nothing and fails.
    void readBytes(uint8_t* out, size_t n);
    std::vector<uint8_t> readVector(size_t n);
    /// The rest of the bytes.
    std::vector<uint8_t> readAll() { return readVector(remaining()); }
    void skip(size_t n);
    /// A reader over the next n bytes (fewer when fewer remain); this one moves past them.
    ByteReader take(size_t n);

private:
    uint8_t fail() {
        failed_ = true;
        pos_ = size_;
        return 0;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool failed_ = false;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
