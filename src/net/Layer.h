#pragma once
// Layer kinds of a probe connection and the abstract bases of its layer-4
// header state and layer-5 payload generators.

#include <cstdint>

namespace vx {
namespace ravlet {
namespace net {

/// Layer-4 kind of a connection; also the protocol numbering of an endpoint.
enum class Layer4Protocol : int32_t { NONE = 0, TCP = 1, ICMP = 2, UDP = 3 };

/// Layer-5 kind of a connection.
enum class Layer5Protocol : int32_t { NONE = 0, RTP = 1, ONEWAY_TCP = 2, SIP = 3 };

/// Base of TcpHeader, UdpHeader and IcmpHeader.
class Layer4 {
public:
    virtual ~Layer4() = default;
};

/// Base of the layer-5 generators (one-way TCP, RTP, SIP).
class Layer5 {
public:
    virtual ~Layer5() = default;
};

} // namespace net
} // namespace ravlet
} // namespace vx
