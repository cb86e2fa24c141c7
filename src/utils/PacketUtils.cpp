/*
 * Reads a probe's payload out of a parsed packet: its total length and the destination address it
 * may carry. The address sits at a fixed offset that depends on the transport. The IP header's
 * destination is returned instead when there is no raw, TCP or UDP layer, too few bytes, or only
 * zeros.
 */
#include "utils/PacketUtils.h"

#include "utils/Utils.h"

#include <algorithm>

namespace vx {
namespace ravlet {
namespace utils {

using namespace net::packet;

int payloadLength(const Packet& packet) {
    size_t length = 0;
    for (const auto& layer : packet.getLayers())
        if (layer->getProtocolId() == protocol::RAW)
            length += layer->getSize();
    return int(length);
}

std::string payloadAddress(const Packet& packet, const IpLayer& ip) {
    std::string result = ip.getDestinationIp();
    const RawLayer* raw = packet.getLayer<RawLayer>();
    if (!raw)
        return result;
    const std::vector<uint8_t>& payload = raw->getPayload();
    // A colon in the text form marks IPv6, so the payload address is read in the same family.
    const size_t addressLength = result.find(':') != std::string::npos ? 16 : 4;
    size_t offset;
    if (packet.getLayer<TcpLayer>()) {
        // At least 46 bytes, 30 + 16, so the longer IPv6 address fits; an IPv4 probe needs as
        // many.
        if (payload.size() <= 45)
            return result;
        offset = 30;
    } else if (packet.getLayer<UdpLayer>()) {
        if (payload.size() < 72)
            return result;
        offset = 56;
    } else {
        return result;
    }
    return addressInPayload(payload, offset, addressLength, result);
}

std::string addressInPayload(const std::vector<uint8_t>& payload, size_t offset, size_t length,
                             const std::string& fallback) {
    std::string bytes(payload.begin() + long(offset), payload.begin() + long(offset + length));
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; }))
        return fallback;
    return addressBytesToString(bytes);
}

} // namespace utils
} // namespace ravlet
} // namespace vx
