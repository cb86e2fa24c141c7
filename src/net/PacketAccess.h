#pragma once
// Field access on probe and reply packets, reply matching, the rebuild of
// IPv6 packets whose transport header sits behind extension headers, target
// name resolution, and packet text for the logs. Stateless; any thread.

#include "net/Interface.h"
#include "net/packet/Packet.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace asio {
class Endpoint;
}
namespace net {

// Readers of one IP layer; another kind of layer (or null) gives 0.
/// IPv4 Identification; IPv6 flow label (the packet model's).
using packet::getIpId;
/// The DSCP: the upper six bits of the IPv4 TOS byte or of the IPv6 traffic class.
int getIpDscp(const packet::IpLayer* ip);
/// IPv4 TTL; IPv6 hop limit.
uint8_t getIpTtl(const packet::IpLayer* ip);

// Readers of a whole packet.
/// Source address text of the first IP layer; empty without one.
std::string getPacketSourceIp(const packet::Packet& packet);
/// Source port of the first TCP layer, else of the first UDP layer, else 0.
uint16_t getPacketSourcePort(const packet::Packet& packet);
/// Total length of the first IPv4 layer, else payload length + 40 of the first
/// IPv6 layer; std::runtime_error "Packet contains no IPv4/6 layer" without either.
int getIpTotalLength(const packet::Packet& packet);
/// The destination link-layer address of a captured Ethernet frame; false
/// (and `mac` unchanged) for anything else, cooked captures included, whose
/// header carries no destination address.
bool getPacketDestinationMac(const packet::Packet& packet, packet::MacBytes& mac);
/// The source link-layer address of an Ethernet frame or of a cooked capture
/// header with a 6-byte address; false (and `mac` unchanged) otherwise.
bool getPacketSourceMac(const packet::Packet& packet, packet::MacBytes& mac);
bool getPacketDestinationMac(const packet::Packet& packet, MacAddress& mac);
bool getPacketSourceMac(const packet::Packet& packet, MacAddress& mac);
/// Byte offset of the first layer of that protocol id; -1 when there is none.
long getLayerOffset(const packet::Packet& packet, uint16_t protocol);
/// Byte offset of the first IPv4 or IPv6 layer; -1 when there is none.
long getIpLayerOffset(const packet::Packet& packet);
/// Byte offset of the first ICMP or ICMPv6 layer; -1 when there is none.
long getIcmpLayerOffset(const packet::Packet& packet);
/// The value of the first MSS option into `mss`; false when there is none.
bool getMssOption(const packet::Packet& packet, uint16_t& mss);
/// The shift count of the first window scale option into `shift`; false when there is none.
bool getWindowScaleOption(const packet::Packet& packet, int& shift);
/// True for ICMP types other than echo reply (0) and redirect (5), and ICMPv6
/// types other than echo reply (129) and redirect (137); false for null.
bool isIcmpError(const packet::IcmpLayer* icmp);

// Matching.
/// Both are TCP over IP, and a's addresses and ports are b's swapped.
bool isReverseOf(const packet::Packet& a, const packet::Packet& b);
/// Whether `icmpError` quotes the probe `sent` (see the .cpp for the rules).
bool icmpQuoteMatches(const packet::Packet& sent, const packet::Packet& icmpError);
/// Two address texts name the same address; an IPv6 "%scope" suffix on either
/// side is ignored, so a link-local target matches what the capture shows.
bool sameAddress(const std::string& a, const std::string& b);
/// The destination address a probe payload carries behind its one-way TCP
/// header (or at byte 56 of a UDP payload), else the IP destination; empty
/// without an IP layer.
std::string getPayloadDestinationAddress(const packet::Packet& packet);
/// What a kernel socket sends of a crafted TCP or UDP packet, whose headers
/// the kernel makes itself: the payload (the first raw layer's bytes, empty
/// without one), and into `destination` the IP destination address (empty
/// without an IP layer) with the TCP or UDP destination port, IP version 1
/// when `ipv4` else 2, and protocol 1 (TCP) or 3 (UDP). Null, `destination`
/// untouched, for a packet with neither, or a UDP packet without IP layer.
std::shared_ptr<const std::vector<uint8_t>> getSocketPayload(const packet::Packet& packet, bool ipv4,
                                                             asio::Endpoint& destination);
/// Source and destination endpoints of a TCP, UDP, ICMP or ICMPv6 packet;
/// false (endpoints untouched) for anything else.
bool fillEndpoints(const packet::Packet& packet, asio::Endpoint& source, asio::Endpoint& destination);
/// The rebuild of an IPv6 packet whose transport header sits behind extension
/// headers (the packet model's).
using packet::skipIpv6ExtensionHeaders;

// Host names.
/// An address literal unchanged; else the IPv4 lookup, then the IPv6 one; empty when both fail.
std::string resolveHost(const std::string& host);
/// An IPv4 literal unchanged; else the timed IPv4 lookup (milliseconds into
/// `*elapsedMs` when given, 0 for a literal); empty when it fails.
std::string resolveIpv4Host(const std::string& host, float* elapsedMs);
std::string resolveIpv6Host(const std::string& host, float* elapsedMs);

// Text.
/// Every layer with its fields, then the first raw layer decoded where that
/// makes sense: an ICMP error's quoted datagram, an RTP probe or a SIP message.
std::ostream& decodePacket(std::ostream& os, const packet::Packet& packet);
/// `decodePacket` as one log message at that level, only when it is enabled.
void logPacket(const log4cxx::LoggerPtr& logger, const packet::Packet& packet, const log4cxx::LevelPtr& level);
void logPacket(const log4cxx::LoggerPtr& logger, const packet::PacketPtr& packet, const log4cxx::LevelPtr& level);

} // namespace net
} // namespace ravlet
} // namespace vx
