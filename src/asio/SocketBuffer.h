#pragma once
// Receive buffer of a socket read: storage with a read and a write position,
// the peer the bytes came from and the socket they were read from.

#include "asio/Endpoint.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace asio {

class ISocket;

/// The unread bytes are buffer[readPos, writePos). A reader writes at
/// writePtr() and advances writePos by the bytes received; the consumer reads
/// at readPtr() and calls advance().
class SocketBuffer {
public:
    explicit SocketBuffer(size_t n);
    SocketBuffer(std::weak_ptr<ISocket> socket, const Endpoint& endpoint, size_t n);
    virtual ~SocketBuffer() = default;

    size_t capacity() const { return buffer.size(); }
    size_t size() const { return writePos - readPos; }
    bool empty() const { return readPos == writePos; }
    /// Both positions back to 0; the bytes stay.
    void clear();

    uint8_t* readPtr() { return buffer.data() + readPos; }
    const uint8_t* readPtr() const { return buffer.data() + readPos; }
    /// First free byte; compacts first when bytes were consumed. The free
    /// space there is capacity() - writePos.
    uint8_t* writePtr();

    /// Makes room for n more bytes; true when the storage changed.
    bool resizeIfNeeded(size_t n);
    /// Consumes n bytes; throws std::out_of_range past the received bytes.
    void advance(size_t n);
    /// Moves the unread bytes to the start of the storage.
    void compact();

    Endpoint& getEndpoint() { return endpoint; }
    const Endpoint& getEndpoint() const { return endpoint; }
    void setEndpoint(const Endpoint& e) { endpoint = e; }
    /// The socket the bytes came from; empty when it is gone.
    std::shared_ptr<ISocket> getSocket() const { return socket.lock(); }

    std::string toString() const;
    std::string toHex() const;
    bool isPrintable() const;
    void makePrintable();

    std::weak_ptr<ISocket> socket;
    std::vector<uint8_t> buffer;
    size_t readPos = 0;
    size_t writePos = 0;
    Endpoint endpoint;
};

using SocketBufferPtr = std::shared_ptr<SocketBuffer>;

/// Writes the unread bytes as characters.
std::ostream& operator<<(std::ostream& out, const SocketBuffer& buffer);

/// Logs the unread bytes (non-printable ones replaced) as one message at
/// `level` when the logger is enabled for it.
void logSocketBuffer(const log4cxx::LoggerPtr& logger, const SocketBuffer& buffer, const log4cxx::LevelPtr& level);

} // namespace asio
} // namespace ravlet
} // namespace vx
