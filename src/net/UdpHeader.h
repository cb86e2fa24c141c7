#pragma once
// State of a UDP connection's probes.

#include "net/Layer.h"

#include <cstdint>
#include <memory>

namespace vx {
namespace ravlet {
namespace asio {
class ISocket;
} // namespace asio

namespace net {

/// Ports of a UDP connection and its kernel socket. Owned by one connection.
class UdpHeader : public Layer4 {
public:
    UdpHeader(uint16_t srcPort, uint16_t dstPort) : srcPort_(srcPort), dstPort_(dstPort) {}
    ~UdpHeader() override = default;

    /// The kernel UDP socket of the connection, when one exists.
    std::shared_ptr<asio::ISocket> socket_;
    uint16_t srcPort_;
    uint16_t dstPort_;
};

using UdpHeaderPtr = std::shared_ptr<UdpHeader>;

} // namespace net
} // namespace ravlet
} // namespace vx
