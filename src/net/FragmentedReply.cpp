/*
 * Turns the first fragment of a reply into a packet that reply matching can read. The fragment
 * test gates the work; an IPv6 fragment then has its extension headers skipped, and a SIP answer
 * over UDP is cut to its complete header lines. Where the transport header can't be reached, the
 * captured packet itself is returned.
 */
#include "net/FragmentedReply.h"

#include "net/SipHeader.h"

#include <stdexcept>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {

namespace {

// A Fragment header: next header, reserved, offset (13 bits) with the
// more-fragments flag in the lowest bit, identification.
constexpr std::size_t FRAGMENT_HEADER_SIZE = 8;

} // namespace

bool isFirstFragment(const packet::Packet& packet) {
    if (const auto* ip = packet.getLayer<packet::Ipv4Layer>()) {
        return (ip->getFlags() & packet::Ipv4Layer::MORE_FRAGMENTS) != 0 && ip->getFragmentOffset() == 0;
    }
    const auto* ip = packet.getLayer<packet::Ipv6Layer>();
    if (ip == nullptr || ip->getNextHeader() != packet::Ipv6Layer::FRAGMENT) {
        return false;
    }
    // The search starts one layer above the IPv6 header, where the Fragment header's bytes are
    // held as undecoded raw data.
    const auto* raw = static_cast<const packet::RawLayer*>(
        packet.findLayer(packet::protocol::RAW, static_cast<std::size_t>(packet.getLayerIndex(ip)) + 1));
    if (raw == nullptr || raw->getSize() < FRAGMENT_HEADER_SIZE) {
        return false;
    }
    const auto& bytes = raw->getPayload();
    // Byte 2 holds the upper eight bits of the offset and byte 3 the lower five, above two
    // reserved bits and the flag. Bytes 0x00 0x01 give offset 0 with more to follow, a first
    // fragment; 0x00 0xB9 give offset 23, a later one.
    return (bytes[2] << 5 | bytes[3] >> 3) == 0 && (bytes[3] & 1) != 0;
}

packet::PacketPtr replyForMatching(const packet::PacketPtr& received, Layer5Protocol layer5) {
    if (!received || !isFirstFragment(*received)) {
        return received;
    }
    packet::PacketPtr reply = received;
    if (reply->getLayer<packet::Ipv6Layer>() != nullptr) {
        try {
            reply = packet::skipIpv6ExtensionHeaders(received);
        } catch (const std::runtime_error&) {
            return received;
        }
        if (reply->getLayer<packet::TcpLayer>() == nullptr && reply->getLayer<packet::UdpLayer>() == nullptr &&
            reply->getIcmpLayer() == nullptr) {
            return received;
        }
    }
    if (layer5 != Layer5Protocol::SIP || reply->getLayer<packet::UdpLayer>() == nullptr) {
        return reply;
    }
    if (reply->getLayer<packet::RawLayer>() == nullptr) {
        return reply;
    }
    // The answer's rest never comes here: what came of it must parse alone.
    if (reply == received) {
        // An IPv4 reply is still the caller's own packet here, so the shortened payload goes into
        // a new Packet object.
        reply = std::make_shared<packet::Packet>(*received);
    }
    auto* payload = reply->getLayer<packet::RawLayer>();
    const std::vector<uint8_t> bytes = payload->getPayload();
    payload->setPayload(SipHeader::headersOfStart(bytes.data(), bytes.size()));
    return reply;
}

} // namespace net
} // namespace ravlet
} // namespace vx
