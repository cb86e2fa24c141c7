#pragma once
// Duplicate-packet filter of a task: remembers a digest of every packet it
// is given and tells whether an equal packet was given before. A digest keeps
// the addresses, the IP identification and the transport header fields, but
// no link-layer data and no TTL: the same packet captured twice gives equal
// digests, a retransmission with a new IP identification does not. A UDP
// digest also keeps a hash of the payload: datagrams of one flow may share
// their identification (an IPv6 flow label) and, where the checksum is left
// to the network card, their checksum, so only the payload tells them apart.
//
// Digests are never removed; the filter lives as long as its task and is used
// from that task's strand only.

#include "net/packet/Packet.h"
#include "utils/TcpSequenceSpace.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>

namespace vx {
namespace ravlet {
namespace utils {

struct logger_t;

class ReceivedPackets {
public:
    using PacketPtr = net::packet::PacketPtr;

    class PacketDigest {
    public:
        enum Kind : int32_t { NONE = 0, TCP = 1, ICMP = 2, UDP = 3 };

        struct tcp_header_t {
            uint16_t checksum = 0;
            uint16_t sourcePort = 0;
            uint16_t destinationPort = 0;
            uint32_t sequence = 0;
            uint32_t acknowledgement = 0;
            uint8_t flags = 0;
            /// Payload bytes right behind the TCP header and its options.
            int32_t payloadLength = 0;
            /// The blocks of the first SACK option; empty without one.
            TcpSequenceSpace::Space sackSpace;
        };

        /// ICMP and ICMPv6 alike.
        struct icmp_header_t {
            uint16_t checksum = 0;
            uint16_t type = 0;
            uint16_t code = 0;
            uint16_t identifier = 0;
            uint16_t sequenceNumber = 0;
        };

        struct udp_header_t {
            uint16_t sourcePort = 0;
            uint16_t destinationPort = 0;
            uint16_t checksum = 0;
            /// Payload bytes behind the UDP header, and a 64-bit hash of them.
            int32_t payloadLength = 0;
            uint64_t payloadHash = 0;
        };

        PacketDigest() = default;
        virtual ~PacketDigest() = default;

        std::string source;
        std::string destination;
        /// 0x0800 for IPv4, 0x86DD for IPv6.
        uint16_t network = 0;
        /// IPv4 identification or IPv6 flow label.
        uint32_t ipId = 0;
        int32_t kind = NONE;
        /// Agrees with `kind`: nothing for NONE.
        std::variant<std::monostate, tcp_header_t, icmp_header_t, udp_header_t> header;

        /// The digest ordering: kind, addresses, network, IP identification,
        /// then the transport fields. Equal digests are equivalent.
        bool operator<(const PacketDigest& other) const;
    };

    using PacketDigestPtr = std::shared_ptr<PacketDigest>;

    ReceivedPackets() = default;
    virtual ~ReceivedPackets() = default;

    /// True when the packet is new: its digest was added, or it has no IP
    /// layer, or it could not be digested (then a WARN line with the error
    /// and the packet dump goes to `logger`, when given). False when an equal
    /// digest is already held.
    bool addPacket(PacketPtr packet, const logger_t* logger);

    /// Number of digests held.
    size_t size() const { return digests_.size(); }

private:
    /// The digest of a packet with an IP layer; null when it has neither
    /// TCP, ICMP nor UDP.
    static PacketDigestPtr digestOf(const net::packet::Packet& packet);

    struct DigestLess {
        bool operator()(const PacketDigestPtr& a, const PacketDigestPtr& b) const { return *a < *b; }
    };

    std::set<PacketDigestPtr, DigestLess> digests_;
};

} // namespace utils
} // namespace ravlet
} // namespace vx
