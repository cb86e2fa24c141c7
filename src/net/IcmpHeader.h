#pragma once
// State of an ICMP echo connection's probes.

#include "net/Layer.h"

#include <cstdint>
#include <memory>

namespace vx {
namespace ravlet {
namespace net {

/// Identifier and sequence number that every echo request built from the
/// connection carries. Owned by one connection.
class IcmpHeader : public Layer4 {
public:
    IcmpHeader(uint16_t id, uint16_t sequence) : id_(id), sequence_(sequence) {}
    ~IcmpHeader() override = default;

    uint16_t id_;
    uint16_t sequence_;
};

using IcmpHeaderPtr = std::shared_ptr<IcmpHeader>;

} // namespace net
} // namespace ravlet
} // namespace vx
