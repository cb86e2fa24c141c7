/*
 * Treats IPv4 and IPv6 layers alike where callers need not care which family they hold: one
 * function reads a packet-identifying number, the other builds the layer matching an address text.
 */
#include "net/packet/IpLayer.h"

#include "net/packet/HostLookup.h"
#include "net/packet/Ipv4Layer.h"
#include "net/packet/Ipv6Layer.h"

#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

uint32_t getIpId(const IpLayer* ip) {
    // The protocol id decides the downcast, so an id must belong to one class only.
    if (ip && ip->getProtocolId() == protocol::IPV4)
        return static_cast<const Ipv4Layer*>(ip)->getIdentification();
    if (ip && ip->getProtocolId() == protocol::IPV6)
        return static_cast<const Ipv6Layer*>(ip)->getFlowLabel();
    return 0;
}

std::unique_ptr<IpLayer> makeIpLayer(const std::string& sourceAddress) {
    std::unique_ptr<IpLayer> ip;
    if (isIpv4Address(sourceAddress))
        ip.reset(new Ipv4Layer);
    else if (isIpv6Address(sourceAddress))
        ip.reset(new Ipv6Layer);
    else
        throw std::invalid_argument("not an IP address: " + sourceAddress);
    ip->setSourceIp(sourceAddress);
    return ip;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
