/*
 * Keeps received bytes in one vector and hands out the unread range between two positions. A
 * writer calls resizeIfNeeded, then writePtr, and itself moves writePos on by what arrived, which
 * no method here does; the consumer reads and calls advance. Both writePtr and resizeIfNeeded may
 * move the bytes, so pointers taken earlier must be fetched again.
 */
#include "asio/SocketBuffer.h"

#include "utils/Utils.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace asio {

SocketBuffer::SocketBuffer(size_t n) : buffer(n, 0) {}

SocketBuffer::SocketBuffer(std::weak_ptr<ISocket> socket, const Endpoint& endpoint, size_t n)
    : socket(std::move(socket)), buffer(n, 0), endpoint(endpoint) {}

void SocketBuffer::clear() {
    readPos = 0;
    writePos = 0;
}

uint8_t* SocketBuffer::writePtr() {
    if (readPos != 0) {
        compact();
    }
    return buffer.data() + writePos;
}

bool SocketBuffer::resizeIfNeeded(size_t n) {
    assert(capacity() >= size());
    // Consumed space counts as free because writePtr reclaims it: with capacity 10, readPos 4 and
    // writePos 8, n = 6 fits, while n = 7 compacts to writePos 4 and grows the storage to 11.
    if (capacity() - size() >= n) {
        return false;
    }
    compact();
    buffer.resize(writePos + n, 0);
    return true;
}

void SocketBuffer::advance(size_t n) {
    // Compared by subtraction, since readPos + n could wrap for a huge n and pass the check.
    if (n > writePos - readPos) {
        throw std::out_of_range("trying to advance pointer (" + std::to_string(readPos) + " + " + std::to_string(n) +
                                ") past allowed range (" + std::to_string(writePos) + ")");
    }
    readPos += n;
    if (readPos == writePos) {
        readPos = 0;
        writePos = 0;
    }
}

void SocketBuffer::compact() {
    const size_t unread = size();
    if (readPos != 0) {
        // The ranges may overlap; a forward copy is sound because the destination starts before
        // the source.
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(readPos),
                  buffer.begin() + static_cast<std::ptrdiff_t>(writePos), buffer.begin());
    }
    readPos = 0;
    writePos = unread;
}

std::string SocketBuffer::toString() const { return std::string(reinterpret_cast<const char*>(readPtr()), size()); }

std::string SocketBuffer::toHex() const { return utils::hexDump(readPtr(), size()); }

bool SocketBuffer::isPrintable() const { return utils::isPrintable(reinterpret_cast<const char*>(readPtr()), size()); }

void SocketBuffer::makePrintable() { utils::makePrintable(reinterpret_cast<char*>(readPtr()), size()); }

std::ostream& operator<<(std::ostream& out, const SocketBuffer& buffer) {
    return out.write(reinterpret_cast<const char*>(buffer.readPtr()), static_cast<std::streamsize>(buffer.size()));
}

void logSocketBuffer(const log4cxx::LoggerPtr& logger, const SocketBuffer& buffer, const log4cxx::LevelPtr& level) {
    if (!logger->isEnabledFor(level)) {
        return;
    }
    // The bytes come from the network: a peer must not be able to forge
    // log lines or terminal control sequences.
    std::string text = buffer.toString();
    // Works on the copy, so the buffer keeps its raw bytes for the consumer.
    utils::makePrintable(&text[0], text.size());
    logger->forcedLog(level, text);
}

} // namespace asio
} // namespace ravlet
} // namespace vx
