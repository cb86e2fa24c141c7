/*
 * Searches and converts buffers and text, computes checksums, draws random numbers and formats
 * addresses. isPrintable and makePrintable judge bytes through the same isPrintableByte, so they
 * agree on what may stay, apart from a final NUL. randomUnit draws from one generator that is
 * built on the first call and guarded by randomMutex. SpinLock busy-waits on an atomic flag, which
 * stays taken until unlock.
 */
#include "utils/Utils.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_real.hpp>
#include <boost/random/variate_generator.hpp>
#include <boost/system/error_code.hpp>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

using RandomGenerator = boost::variate_generator<boost::random::mt19937, boost::uniform_real<double>>;

std::mutex randomMutex;
std::shared_ptr<RandomGenerator> randomGenerator;

// Takes an unsigned char because std::isprint and std::isspace are undefined for negative values
// other than EOF.
bool isPrintableByte(unsigned char c) { return std::isprint(c) || std::isspace(c); }

} // namespace

int findBytes(const char* buffer, size_t length, const std::string& needle) {
    if (needle.empty()) {
        return 0;
    }
    if (length == 0) {
        return -1;
    }
    const size_t pos = std::string_view(buffer, length).find(needle);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::string toUpper(const std::string& text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

bool isPrintable(const char* data, size_t length) {
    if (length == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // Only a terminator may be NUL: "ab" with its NUL passes, and so does a lone NUL, while a
        // NUL between two letters fails.
        if (c == 0 && i == length - 1) {
            continue;
        }
        if (!isPrintableByte(c)) {
            return false;
        }
    }
    return true;
}

void makePrintable(char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!isPrintableByte(static_cast<unsigned char>(data[i]))) {
            data[i] = '?';
        }
    }
}

std::string hexDump(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string result = "hex: { ";
    // Three characters a byte and the closing brace: two bytes make 7 + 6 + 1 = 14.
    result.reserve(result.size() + length * 3 + 1);
    for (size_t i = 0; i < length; ++i) {
        result += digits[bytes[i] >> 4];
        result += digits[bytes[i] & 0x0f];
        result += ' ';
    }
    result += '}';
    return result;
}

uint16_t internetChecksum(const uint8_t* begin, const uint8_t* end) {
    const size_t length = static_cast<size_t>(end - begin);
    uint32_t sum = 0;
    size_t i = 0;
    // Written as i + 1 < length because length - 1 would wrap for an empty range, whose checksum
    // is 0xffff.
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, begin + i, sizeof(word));
        sum += word;
        // Fold early so that long inputs cannot overflow the 32-bit sum.
        sum = (sum >> 16) + (sum & 0xffff);
    }
    if (i < length) {
        // A lone last byte counts as the low half of a word. On a little-endian host the bytes 01
        // 02 03 give 0x0201 + 0x03 = 0x0204, and the result is 0xfdfb.
        sum += begin[i];
    }
    while (sum >> 16) {
        sum = (sum >> 16) + (sum & 0xffff);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

bool isConnectionClosed(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == boost::asio::error::eof || error == errc::connection_aborted || error == errc::connection_refused ||
           error == errc::connection_reset || error == errc::not_connected || error == errc::broken_pipe;
}

double randomUnit() {
    // Held for the draw as well as the set-up, since each draw changes the generator's state.
    std::lock_guard<std::mutex> lock(randomMutex);
    if (!randomGenerator) {
        // Seeded from the system's random source: two processes started in
        // the same second must not draw the same identifiers.
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        randomGenerator =
            std::make_shared<RandomGenerator>(boost::random::mt19937(seed), boost::uniform_real<double>(0.0, 1.0));
    }
    return (*randomGenerator)();
}

std::string addressBytesToString(const std::string& bytes) {
    char text[INET6_ADDRSTRLEN];
    int family;
    if (bytes.size() == 4) {
        family = AF_INET;
    } else if (bytes.size() == 16) {
        family = AF_INET6;
    } else {
        throw std::runtime_error("Invalid IP address");
    }
    if (inet_ntop(family, bytes.data(), text, sizeof(text)) == nullptr) {
        throw std::runtime_error("Invalid IP address");
    }
    return text;
}

bool stripV4MappedPrefix(std::string& address) {
    static const std::string prefix = "::ffff:";
    // The dot tells a dotted tail from a hexadecimal one: "::ffff:c000:201" is left as it is.
    if (address.compare(0, prefix.size(), prefix) != 0 || address.find('.', prefix.size()) == std::string::npos) {
        return false;
    }
    address.erase(0, prefix.size());
    return true;
}

SpinLock::SpinLock() : flag_(0) {}

void SpinLock::lock() {
    // The exchange returns the old value, so only the thread that turned 0 into 1 leaves the loop.
    // Acquire pairs with the release in unlock: the new holder sees what the previous one wrote.
    while (flag_.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void SpinLock::unlock() { flag_.store(0, std::memory_order_release); }

} // namespace utils
} // namespace ravlet
} // namespace vx
