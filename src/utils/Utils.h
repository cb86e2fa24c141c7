#pragma once
// Small byte, text, checksum, random and address helpers, and a spin lock.

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {
namespace ravlet {
namespace utils {

/// Position of the first occurrence of `needle` in the buffer, -1 when there
/// is none. An empty needle is found at 0.
int findBytes(const char* buffer, size_t length, const std::string& needle);

/// Copy of the text with toupper applied to every byte.
std::string toUpper(const std::string& text);

/// True when every byte is printable or white space; the last byte may be a
/// NUL. False for an empty range.
bool isPrintable(const char* data, size_t length);

/// Replaces every byte that is neither printable nor white space by '?'.
void makePrintable(char* data, size_t length);

/// "hex: { 01 ab }": every byte as two lower-case hex digits and a blank.
std::string hexDump(const void* data, size_t length);

/// RFC 1071 one's-complement checksum of [begin, end), in host byte order.
uint16_t internetChecksum(const uint8_t* begin, const uint8_t* end);

/// True for end of stream and for the errors that mean the peer or the
/// kernel dropped the connection (aborted, refused, reset, not connected,
/// broken pipe).
bool isConnectionClosed(const boost::system::error_code& error);

/// Next value, uniform in [0, 1), of the process-wide random source. Safe to
/// call from any thread.
double randomUnit();

/// 4 bytes as an IPv4 text, 16 bytes as an IPv6 text; anything else throws
/// std::runtime_error "Invalid IP address".
std::string addressBytesToString(const std::string& bytes);

/// Turns "::ffff:192.0.2.1" into "192.0.2.1" in place; true when it did.
bool stripV4MappedPrefix(std::string& address);

/// One-byte lock for short critical sections between loop threads. Not
/// recursive, not fair, never yields.
class SpinLock {
public:
    SpinLock();
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock();
    void unlock();

private:
    std::atomic<uint8_t> flag_;
};

} // namespace utils
} // namespace ravlet
} // namespace vx
