#pragma once
// Bounds-checked big-endian reader over captured bytes. It never throws:
// reading past the end yields zeros and marks the reader as failed, so a
// parser checks `canRead` before a header and `failed` where it must.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

/// Bytes known to be there, read field by field with no more checks: what a
/// header parser reads once it has checked that its header is there whole.
class BlockReader {
public:
    explicit BlockReader(const uint8_t* data) : next_(data) {}

    uint8_t readU8() { return *next_++; }
    uint16_t readU16() {
        uint16_t v = static_cast<uint16_t>((next_[0] << 8) | next_[1]);
        next_ += 2;
        return v;
    }
    uint32_t readU32() {
        uint32_t v =
            (uint32_t(next_[0]) << 24) | (uint32_t(next_[1]) << 16) | (uint32_t(next_[2]) << 8) | uint32_t(next_[3]);
        next_ += 4;
        return v;
    }
    void readBytes(uint8_t* out, size_t n) {
        std::memcpy(out, next_, n);
        next_ += n;
    }

private:
    const uint8_t* next_;
};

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
    /// The next n bytes as a block, this reader moving past them. The caller
    /// has checked that they are there (canRead).
    BlockReader readBlock(size_t n) {
        BlockReader block(data_ + pos_);
        pos_ += n;
        return block;
    }
    /// Copies n bytes into out; on a short read copies nothing and fails.
    void readBytes(uint8_t* out, size_t n) {
        if (!canRead(n)) {
            fail();
            return;
        }
        if (n)
            std::memcpy(out, data_ + pos_, n);
        pos_ += n;
    }
    /// The next n bytes (what is left on a short read, which fails).
    std::vector<uint8_t> readVector(size_t n) {
        if (!canRead(n)) {
            failed_ = true;
            n = remaining();
        }
        std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return v;
    }
    /// The rest of the bytes.
    std::vector<uint8_t> readAll() { return readVector(remaining()); }
    void skip(size_t n) {
        if (!canRead(n)) {
            failed_ = true;
            n = remaining();
        }
        pos_ += n;
    }
    /// A reader over the next n bytes (fewer when fewer remain); this one moves past them.
    ByteReader take(size_t n) {
        if (n > remaining())
            n = remaining();
        ByteReader sub(data_ + pos_, n);
        pos_ += n;
        return sub;
    }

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
