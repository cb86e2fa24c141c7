#pragma once
// The crafted probe of one connection, made from the connection's state: an
// IP header from its layer-3 parameters, the header of its layer-4 kind (a
// TCP segment with its options and, on a one-way connection, the one-way
// header), the bytes of its layer-5 generator and the payload. A TCP
// segment's bytes move the TCP header's next sequence number on.

#include "net/packet/Packet.h"

#include <sys/types.h>

#include <cstddef>

namespace vx {
namespace ravlet {
namespace net {

class Connection;
class TcpHeader;

class ProbePacketBuilder {
public:
    explicit ProbePacketBuilder(Connection& connection) : connection_(connection) {}
    ProbePacketBuilder(const ProbePacketBuilder&) = delete;
    ProbePacketBuilder& operator=(const ProbePacketBuilder&) = delete;

    /// The connection's next probe, crafted, with min(payloadLength, 9216)
    /// bytes of `payload` behind the headers (see Connection::buildPacket).
    PacketPtr build(std::size_t payloadLength, const u_char* payload);

private:
    /// The TCP segment with its options and the one-way header behind it;
    /// `dataBytes` grows by the bytes the segment carries.
    void pushTcp(packet::Packet& packet, const TcpHeader& header, std::size_t& dataBytes);

    Connection& connection_;
};

} // namespace net
} // namespace ravlet
} // namespace vx
