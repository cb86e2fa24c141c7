#pragma once
// The raw send of one crafted probe, the last step of the engine's sending
// before the wire. The engine holds one sender for its whole life and calls
// it from every event-loop thread at once; the real one is stateless. A test
// gives the engine its own, to make a socket busy, refuse or slow, or to see
// what leaves without a raw socket.

#include "net/packet/Packet.h"

#include <memory>

namespace vx::ravlet::net {
class Connection;
} // namespace vx::ravlet::net

namespace vx::ravlet::prober {

/// What one raw send did.
struct RawSendResult {
    /// The packet left.
    bool sent = false;
    /// Why it did not (an errno value); 0 once sent.
    int errorNumber = 0;

    static RawSendResult ok() { return RawSendResult{true, 0}; }
    static RawSendResult failed(int errorNumber) { return RawSendResult{false, errorNumber}; }
};

class IRawSender {
public:
    virtual ~IRawSender() = default;
    /// Sends `packet` on the connection's raw socket; any thread.
    virtual RawSendResult send(net::Connection& connection, const net::PacketPtr& packet) = 0;
};

using IRawSenderPtr = std::shared_ptr<IRawSender>;

/// The real one: the connection's own raw socket, and its last error when
/// the packet did not leave.
class RawSender : public IRawSender {
public:
    RawSendResult send(net::Connection& connection, const net::PacketPtr& packet) override;
};

} // namespace vx::ravlet::prober
