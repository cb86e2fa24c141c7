// Probes crafted by a connection on the wire: each layer-4/layer-5 kind leaves
// the client's raw socket and arrives at the target with the connection's
// fields; the router reports a too-big probe; a destroyed TCP connection sends
// its closing segments; the raw sockets open, bind and fail as they should.
#include "net/Connection.h"

#include "lab/Lab.h"
#include "net/ConnectionOnewayTcp.h"
#include "net/IcmpHeader.h"
#include "net/OnewayTcpHeader.h"
#include "net/RouteFactory.h"
#include "net/RtpHeader.h"
#include "net/SipHeader.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"
#include "support/PacketFixtures.h"
#include "support/PacketSniffer.h"

#include <gtest/gtest.h>
#include <tins/tins.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace {

using boost::asio::ip::address;
using packet::Packet;
using packet::TcpLayer;
using test::PacketSniffer;

// The router between client and target takes one hop, so a probe sent with 50 must arrive with 49.
constexpr int TTL = 50;
// DSCP is the upper six bits of the IPv4 TOS byte and of the IPv6 traffic class, so checks on the
// whole byte expect 46 << 2 = 184, with the two ECN bits zero.
constexpr int DSCP = 46;
// How long to wait for a packet that must come; it ends when the packet is
// there, so it may be generous enough for a busy machine.
constexpr int CAPTURE_MS = 10000;
const std::string PAYLOAD = "probe payload";

// The numeric value goes into the probe's IP id, so two kinds must not share one.
enum class Kind { TCP_SYN, TCP_DATA, ICMP, UDP, RTP, ONEWAY_PING, SIP };

// `name` becomes the gtest parameter name: it must be unique in the table and hold only letters,
// digits and underscores.
struct ProbeCase {
    const char* name;
    Kind kind;
    bool ipv6;
};

// Relies on layer 0 being the IP header and drops exactly its size, 20 bytes for an IPv4 header
// without options. The router rewrites the TTL and the IPv4 header checksum on the way, so only
// the bytes after the header can be compared with what was sent.
std::vector<uint8_t> bytesAfterIp(const Packet& p) {
    const std::vector<uint8_t> bytes = p.getBytes();
    const std::size_t ipSize = p.getLayer(0)->getSize();
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(ipSize), bytes.end());
}

using vx::test::payloadOf;

/// A connection from the client to the target, as connection creation would
/// leave it: source and interface from the kernel's route. Call it inside the
/// client's namespace.
std::shared_ptr<Connection> connectionTo(const address& destination, AgentId agent = 7, TaskId task = 8) {
    // The defaults 7 and 8 and the fixed 9 are the agent, task and round that the RTP and one-way
    // checks read back out of the received payload. Changing one here means changing those
    // expectations too.
    auto connection = std::make_shared<Connection>(agent, task, 9);
    RouteFactory routes;
    const std::shared_ptr<Route> route = routes.createRoute(destination);
    connection->interface_ = route->getInterface();
    connection->layer2_.sourceMac = route->getMacAddress();
    connection->layer3_.sourceAddress = route->getSourceAddress();
    connection->layer3_.destinationAddress = destination;
    // The family comes from the source address the route supplied, not from the destination
    // argument.
    connection->layer3_.isIpv6 = route->getSourceAddress().is_v6();
    return connection;
}

// False for a packet without an IP layer, so a filter that calls this first may use the IP layer
// afterwards without its own null check. The addresses are compared as text.
bool isFrom(const Packet& p, const address& source) {
    const packet::IpLayer* ip = p.getIpLayer();
    return ip != nullptr && ip->getSourceIp() == source.to_string();
}

// Gives 0 for a packet that is neither TCP nor UDP; none of the ports the tests look for is 0. As
// UDP ports are returned as well, a caller that wants TCP alone has to check the layer itself.
uint16_t sourcePortOf(const Packet& p) {
    if (const auto* tcp = p.getLayer<TcpLayer>()) {
        return tcp->getSourcePort();
    }
    if (const auto* udp = p.getLayer<packet::UdpLayer>()) {
        return udp->getSourcePort();
    }
    return 0;
}

// gtest calls SetUpTestSuite once per suite, so the tests of one suite share a network. Distinct
// ports and IP ids keep a late packet of one case from being taken for another's.
class ConnectionLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    address clientAddress(bool ipv6) const { return ipv6 ? lab().client().ipv6() : lab().client().ipv4(); }
    address targetAddress(bool ipv6) const { return ipv6 ? lab().target().ipv6() : lab().target().ipv4(); }

    // The sniffer is constructed inside the host's namespace but read from outside it: a socket
    // stays in the namespace where it was created, whichever thread uses it later.
    std::unique_ptr<PacketSniffer> sniffIn(const lab::Host& host) const {
        return lab().runIn(host, [] { return std::make_unique<PacketSniffer>(); });
    }
};

// ---------------------------------------------------------------------------
// Every probe kind, both families

class ConnectionProbeLab : public ConnectionLab, public ::testing::WithParamInterface<ProbeCase> {};

// Sends one probe of the given kind and checks what arrives at three levels: the IP header fields,
// all the bytes behind that header, and then the fields particular to the kind. The last level
// works on the received bytes, partly against values the sending connection chose for itself.
TEST_P(ConnectionProbeLab, ProbeArrivesWithTheConnectionsFields) {
    const ProbeCase& k = GetParam();
    const address source = clientAddress(k.ipv6);
    const address target = targetAddress(k.ipv6);
    // Gives each case its own id: ICMP has the value 2, so its IPv4 probe gets 0x4100 + 4 = 0x4104
    // and its IPv6 probe 0x4105. The capture filter finds the probe by this number, and 16 bits
    // also fit the 20-bit IPv6 flow label.
    const uint16_t ipId = static_cast<uint16_t>(0x4100 + static_cast<int>(k.kind) * 2 + (k.ipv6 ? 1 : 0));
    // Must exist before the probe is sent, or the packet could pass before anything listens.
    auto sniffer = sniffIn(lab().target());

    // The connection is handed out together with the packet for two reasons: the checks below read
    // the ICMP echo and the SIP request from it, and destroying a TCP connection sends closing
    // segments, which should not happen while the probe is being examined.
    struct Sent {
        PacketPtr packet;
        std::shared_ptr<Connection> connection;
    };
    const Sent sent = lab().runIn(lab().client(), [&] {
        auto c = connectionTo(target);
        c->layer3_.ttl = TTL;
        c->layer3_.ipId = ipId;
        // The lambda returns a value, and gtest's ASSERT macros only compile in functions
        // returning void. Failures are therefore recorded with EXPECT here, and the packet is
        // asserted once the lambda is done.
        EXPECT_TRUE(c->openRawSockets()) << "errno " << c->getLastError();
        const u_char* data = reinterpret_cast<const u_char*>(PAYLOAD.data());
        std::size_t length = PAYLOAD.size();
        switch (k.kind) {
        case Kind::TCP_SYN: {
            // Without setEstablished the connection builds a SYN. It carries no payload, hence the
            // zero length, and the time stamp is fixed so that both parsers can be held to a known
            // value.
            c->setTcp(41000, 7, false);
            auto h = c->tcp();
            h->tsVal_ = 0x01020304u;
            length = 0;
            break;
        }
        case Kind::TCP_DATA: {
            c->setTcp(41001, 7, false);
            // Being established turns the segment from a SYN into a data segment with ACK and PSH
            // set, which is what the check of this kind expects.
            c->setEstablished(true);
            auto h = c->tcp();
            h->ack_ = 0x0a0b0c0d;
            h->nopCount_ = 2;
            break;
        }
        case Kind::ICMP:
            c->setIcmp();
            break;
        case Kind::UDP:
            c->setUdp(41002, 9);
            break;
        case Kind::RTP:
            // RTP rides on UDP, so the ports are set first. The length is zero because the
            // connection generates the payload itself; the probe text is not sent for this kind,
            // nor for the one-way ping and SIP.
            c->setUdp(41003, 9);
            c->setRtp(0);
            length = 0;
            break;
        case Kind::ONEWAY_PING: {
            c->setTcp(41004, 7, false);
            c->setOnewayTcp();
            c->setEstablished(true);
            auto& generator = *c->onewayGenerator();
            // Type and sequence are set on the generator before buildPacket, which writes them
            // into the payload; the receiving side expects PING and 3 back.
            generator.messageType_ = ConnectionOnewayTcp::message_type_v2_t::PING;
            generator.sequence_ = 3;
            length = 0;
            break;
        }
        case Kind::SIP:
            c->setUdp(41005, 5060);
            c->setSip(source.to_string(), 41005, true, "sip:probe@" + source.to_string(), "sip:target@lab", 0);
            length = 0;
            break;
        }
        // Has to precede buildPacket: the value goes into the IP header, and for RTP into the
        // payload as well, where getDscp() reads it back.
        c->setDscp(DSCP);
        PacketPtr p = c->buildPacket(length, data);
        EXPECT_TRUE(c->sendPacket(p)) << "errno " << c->getLastError();
        return Sent{p, c};
    });
    ASSERT_TRUE(sent.packet);

    const auto captured = sniffer->next(
        [&](const Packet& p) {
            const packet::IpLayer* ip = p.getIpLayer();
            // This test comes first because it also rules out a null `ip`, which the lines below
            // dereference.
            if (!isFrom(p, source)) {
                return false;
            }
            // The fixed IPv6 header has no identification field, so the connection's ipId travels
            // in the flow label there. The version decides which cast is valid.
            if (ip->getVersion() == 4) {
                return static_cast<const packet::Ipv4Layer*>(ip)->getIdentification() == ipId;
            }
            return static_cast<const packet::Ipv6Layer*>(ip)->getFlowLabel() == ipId;
        },
        CAPTURE_MS);
    ASSERT_TRUE(captured) << "the probe did not reach the target";
    const Packet& got = *captured->packet;
    EXPECT_FALSE(got.isTruncated());

    // The IP header: what the connection set, the TTL less the router's hop.
    if (k.ipv6) {
        const auto* ip = got.getLayer<packet::Ipv6Layer>();
        ASSERT_NE(ip, nullptr);
        EXPECT_EQ(ip->getTrafficClass(), DSCP << 2);
        EXPECT_EQ(ip->getHopLimit(), TTL - 1);
        EXPECT_EQ(ip->getFlowLabel(), ipId);
        // libtins parses the same captured bytes independently. A mistake that our builder and our
        // dissector share would cancel out in the checks above, but not here.
        Tins::IPv6 oracle(captured->bytes.data(), static_cast<uint32_t>(captured->bytes.size()));
        EXPECT_EQ(oracle.traffic_class(), DSCP << 2);
        EXPECT_EQ(oracle.hop_limit(), TTL - 1);
        EXPECT_EQ(uint32_t(oracle.flow_label()), ipId);
        EXPECT_EQ(oracle.src_addr().to_string(), source.to_string());
        EXPECT_EQ(oracle.dst_addr().to_string(), target.to_string());
    } else {
        const auto* ip = got.getLayer<packet::Ipv4Layer>();
        ASSERT_NE(ip, nullptr);
        EXPECT_EQ(ip->getDscp(), DSCP);
        EXPECT_EQ(ip->getTtl(), TTL - 1);
        EXPECT_EQ(ip->getIdentification(), ipId);
        EXPECT_EQ(ip->getFlags(), packet::Ipv4Layer::DONT_FRAGMENT);
        Tins::IP oracle(captured->bytes.data(), static_cast<uint32_t>(captured->bytes.size()));
        EXPECT_EQ(oracle.tos(), DSCP << 2);
        EXPECT_EQ(oracle.ttl(), TTL - 1);
        EXPECT_EQ(oracle.id(), ipId);
        EXPECT_EQ(oracle.flags(), Tins::IP::DONT_FRAGMENT);
        EXPECT_EQ(oracle.src_addr().to_string(), source.to_string());
        EXPECT_EQ(oracle.dst_addr().to_string(), target.to_string());
    }

    // Everything behind the IP header arrives as it was built: ports,
    // sequence numbers, options, payload and checksums.
    EXPECT_EQ(bytesAfterIp(got), bytesAfterIp(*sent.packet));

    // The fields each kind is about, read back by our dissector and by libtins.
    std::unique_ptr<Tins::PDU> oracle;
    // The parsers above were local to their branches. This one is held through the common base
    // class, so the kinds below can search it for their layer without caring about the IP version;
    // rfind_pdu throws when the layer is absent, which gtest reports as a failure.
    if (k.ipv6) {
        oracle.reset(new Tins::IPv6(captured->bytes.data(), static_cast<uint32_t>(captured->bytes.size())));
    } else {
        oracle.reset(new Tins::IP(captured->bytes.data(), static_cast<uint32_t>(captured->bytes.size())));
    }
    const std::vector<uint8_t> payload = payloadOf(got);
    switch (k.kind) {
    case Kind::TCP_SYN: {
        const auto* tcp = got.getLayer<TcpLayer>();
        ASSERT_NE(tcp, nullptr);
        EXPECT_EQ(tcp->getFlags(), TcpLayer::SYN);
        const auto* mss = got.getLayer<packet::TcpOptionMss>();
        ASSERT_NE(mss, nullptr);
        // A 1500-byte packet less 20 bytes of IPv4 and 20 of TCP header leaves 1460; the 40-byte
        // IPv6 header leaves 1440.
        EXPECT_EQ(mss->getMss(), k.ipv6 ? 1440 : 1460);
        const auto* ts = got.getLayer<packet::TcpOptionTimestamp>();
        ASSERT_NE(ts, nullptr);
        EXPECT_EQ(ts->getValue(), 0x01020304u);
        const auto& t = oracle->rfind_pdu<Tins::TCP>();
        EXPECT_EQ(t.sport(), 41000);
        EXPECT_EQ(t.dport(), 7);
        EXPECT_EQ(t.flags(), Tins::TCP::SYN);
        EXPECT_EQ(t.mss(), k.ipv6 ? 1440 : 1460);
        EXPECT_EQ(t.timestamp().first, 0x01020304u);
        EXPECT_EQ(t.options().size(), 4u); // MSS, time stamp, two NOPs
        break;
    }
    case Kind::TCP_DATA: {
        const auto& t = oracle->rfind_pdu<Tins::TCP>();
        EXPECT_EQ(t.sport(), 41001);
        EXPECT_EQ(t.flags(), Tins::TCP::ACK | Tins::TCP::PSH);
        EXPECT_EQ(t.ack_seq(), 0x0a0b0c0du);
        EXPECT_EQ(t.data_offset(), 6); // two NOPs, padded to a word
        EXPECT_EQ(std::string(payload.begin(), payload.end()), PAYLOAD);
        break;
    }
    case Kind::ICMP: {
        // The test never sets the echo's identifier or sequence number, so the expected values
        // come from the connection that sent it.
        const auto& echo = *sent.connection->icmp();
        const auto* icmp = got.getIcmpLayer();
        ASSERT_NE(icmp, nullptr);
        // Echo request is type 8 in ICMP and type 128 in ICMPv6.
        EXPECT_EQ(icmp->getType(), k.ipv6 ? 128 : 8);
        EXPECT_EQ(icmp->getIdentifier(), echo.id_);
        EXPECT_EQ(icmp->getSequenceNumber(), echo.sequence_);
        if (k.ipv6) {
            EXPECT_EQ(oracle->rfind_pdu<Tins::ICMPv6>().identifier(), echo.id_);
        } else {
            EXPECT_EQ(oracle->rfind_pdu<Tins::ICMP>().id(), echo.id_);
            EXPECT_EQ(oracle->rfind_pdu<Tins::ICMP>().sequence(), echo.sequence_);
        }
        EXPECT_EQ(std::string(payload.begin(), payload.end()), PAYLOAD);
        break;
    }
    case Kind::UDP:
        EXPECT_EQ(oracle->rfind_pdu<Tins::UDP>().sport(), 41002);
        EXPECT_EQ(oracle->rfind_pdu<Tins::UDP>().dport(), 9);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), PAYLOAD);
        break;
    case Kind::RTP: {
        EXPECT_EQ(oracle->rfind_pdu<Tins::UDP>().sport(), 41003);
        RtpHeader rtp(payload.data(), payload.size());
        EXPECT_EQ(rtp.getType(), 1);
        EXPECT_EQ(rtp.getDscp(), DSCP);
        EXPECT_EQ(rtp.getIpId(), ipId);
        EXPECT_EQ(rtp.getAgentId(), 7);
        EXPECT_EQ(rtp.getTaskId(), 8);
        EXPECT_EQ(rtp.getRound(), 9u);
        break;
    }
    case Kind::ONEWAY_PING: {
        EXPECT_EQ(oracle->rfind_pdu<Tins::TCP>().sport(), 41004);
        // Asserted before the slice below, which would otherwise start past the end of a short
        // payload.
        ASSERT_EQ(payload.size(), OnewayTcpHeader::SIZE_V1 + 16);
        OnewayTcpHeader header(payload.data(), payload.size());
        EXPECT_EQ(header.getType(), ConnectionOnewayTcp::message_type_v2_t::PING);
        EXPECT_EQ(header.getSequence(), 3);
        EXPECT_EQ(header.getAgentId(), 7);
        EXPECT_EQ(header.getTaskId(), 8);
        EXPECT_EQ(header.getRound(), 9);
        // The address block is 16 bytes long for both families. An IPv6 target fills it; an IPv4
        // target takes bytes 0 to 3, and bytes 4 to 15 must arrive as zero.
        std::vector<uint8_t> block(16, 0);
        if (k.ipv6) {
            const auto b = target.to_v6().to_bytes();
            std::copy(b.begin(), b.end(), block.begin());
        } else {
            const auto b = target.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), block.begin());
        }
        EXPECT_EQ(std::vector<uint8_t>(payload.begin() + OnewayTcpHeader::SIZE_V1, payload.end()), block);
        break;
    }
    case Kind::SIP: {
        EXPECT_EQ(oracle->rfind_pdu<Tins::UDP>().dport(), 5060);
        SipHeader sip(payload.data(), payload.size(), target.to_string(), 5060, Layer4Protocol::UDP);
        EXPECT_EQ(sip.getMethod(), "OPTIONS");
        // The received request is matched against the generator that produced it, so the test need
        // not know the values the generator picked.
        const auto& request = *sent.connection->sipGenerator();
        EXPECT_TRUE(sip.matches(request));
        break;
    }
    }
}

// Each kind appears once per family. A new kind needs two rows here and a case in both switches of
// the test, the one that builds and the one that checks.
const ProbeCase PROBE_CASES[] = {
    {"tcp_syn_v4", Kind::TCP_SYN, false},
    {"tcp_syn_v6", Kind::TCP_SYN, true},
    {"tcp_data_v4", Kind::TCP_DATA, false},
    {"tcp_data_v6", Kind::TCP_DATA, true},
    {"icmp_v4", Kind::ICMP, false},
    {"icmp_v6", Kind::ICMP, true},
    {"udp_v4", Kind::UDP, false},
    {"udp_v6", Kind::UDP, true},
    {"rtp_v4", Kind::RTP, false},
    {"rtp_v6", Kind::RTP, true},
    {"oneway_ping_v4", Kind::ONEWAY_PING, false},
    {"oneway_ping_v6", Kind::ONEWAY_PING, true},
    {"sip_v4", Kind::SIP, false},
    {"sip_v6", Kind::SIP, true},
};
INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionProbeLab, ::testing::ValuesIn(PROBE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The router reports a probe too big for its next link

class ConnectionTooBigLab : public ConnectionLab, public ::testing::WithParamInterface<bool> {};

// Sends an oversized ICMP echo and waits for the router's answer, first checking the report itself
// and then the part of the probe it quotes.
TEST_P(ConnectionTooBigLab, RouterReportsTheNextHopMtu) {
    const bool ipv6 = GetParam();
    const address target = targetAddress(ipv6);
    const uint16_t ipId = ipv6 ? 0x5106 : 0x5104;
    // It listens at the client, because the report goes back to the sender of the probe.
    auto sniffer = sniffIn(lab().client());

    // A failing ASSERT leaves only this lambda. The test body carries on and then fails at the
    // capture, after waiting out CAPTURE_MS.
    lab().runIn(lab().client(), [&] {
        auto c = connectionTo(target);
        c->layer3_.ipId = ipId;
        ASSERT_TRUE(c->openRawSockets());
        c->setIcmp();
        // An IP total length of 1500: fits the client's link, not the router's next one.
        const std::size_t payload = 1500 - (ipv6 ? 40 : 20) - 8;
        // The 8 is the ICMP header: 1500 - 20 - 8 = 1472 bytes of payload for IPv4 and 1452 for
        // IPv6. The next line confirms that the headers really add up to that.
        const PacketPtr probe = c->buildPacket(payload, zeroPayload);
        ASSERT_EQ(probe->getSize(), 1500u);
        EXPECT_TRUE(c->sendPacket(probe)) << "errno " << c->getLastError();
    });

    const auto report = sniffer->next(
        [&](const Packet& p) {
            const packet::IcmpLayer* icmp = p.getIcmpLayer();
            // Type numbers mean different things in ICMP and ICMPv6, so the family picks the
            // constant. The filter looks at nothing else; that the report belongs to this probe is
            // established below from the quoted header.
            return icmp != nullptr && (ipv6 ? icmp->getType() == packet::Icmpv6Layer::PACKET_TOO_BIG
                                            : icmp->getType() == packet::Icmpv4Layer::DESTINATION_UNREACHABLE);
        },
        CAPTURE_MS);
    ASSERT_TRUE(report) << "no report from the router";
    const packet::IcmpLayer* icmp = report->packet->getIcmpLayer();
    EXPECT_EQ(icmp->getCode(), ipv6 ? 0 : packet::Icmpv4Layer::FRAGMENTATION_NEEDED);
    // The MTU of the link the probe could not enter: at 1500 bytes it was 100 too long.
    EXPECT_EQ(icmp->getMtu(), 1400u);
    const std::string reporter = report->packet->getIpLayer()->getSourceIp();
    EXPECT_EQ(reporter, (ipv6 ? lab().router().ipv6() : lab().router().ipv4()).to_string());

    // It quotes our probe.
    const long at = report->packet->getLayerIndex(icmp);
    // The layer behind the ICMP header holds the quoted packet as raw bytes, starting at its IP
    // header, so it can be dissected like a packet of its own. A router may cut the quote short,
    // so only fields of the quoted IP header are compared.
    const auto* quoted = static_cast<const packet::RawLayer*>(report->packet->getLayer(static_cast<size_t>(at + 1)));
    ASSERT_NE(quoted, nullptr);
    const PacketPtr probe = packet::dissectIp(quoted->getPayload().data(), quoted->getPayload().size());
    const packet::IpLayer* ip = probe->getIpLayer();
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->getDestinationIp(), target.to_string());
    if (ipv6) {
        EXPECT_EQ(static_cast<const packet::Ipv6Layer*>(ip)->getFlowLabel(), ipId);
        Tins::IPv6 oracle(report->bytes.data(), static_cast<uint32_t>(report->bytes.size()));
        EXPECT_EQ(oracle.rfind_pdu<Tins::ICMPv6>().type(), Tins::ICMPv6::PACKET_TOOBIG);
    } else {
        EXPECT_EQ(static_cast<const packet::Ipv4Layer*>(ip)->getIdentification(), ipId);
        Tins::IP oracle(report->bytes.data(), static_cast<uint32_t>(report->bytes.size()));
        EXPECT_EQ(oracle.rfind_pdu<Tins::ICMP>().mtu(), 1400);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectionTooBigLab, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "v6" : "v4"); });

// ---------------------------------------------------------------------------
// Closing segments

class ConnectionCloseLab : public ConnectionLab, public ::testing::WithParamInterface<bool> {
protected:
    /// The TCP segments from the client's port that reach the target: the
    /// `expected` first ones, each waited for up to CAPTURE_MS (a busy machine
    /// may be slow to forward them), then any that follow within a second.
    std::vector<PacketSniffer::Captured> segmentsFrom(PacketSniffer& sniffer, uint16_t port, std::size_t expected) {
        const address source = clientAddress(GetParam());
        // The explicit TCP check is needed because sourcePortOf also answers for UDP.
        const auto fromPort = [&](const Packet& p) {
            return isFrom(p, source) && p.getLayer<TcpLayer>() && sourcePortOf(p) == port;
        };
        std::vector<PacketSniffer::Captured> segments;
        while (segments.size() < expected) {
            auto next = sniffer.next(fromPort, CAPTURE_MS);
            // Returns what there is instead of waiting out the limit for each further segment; the
            // caller's size check then reports the shortage.
            if (!next) {
                return segments;
            }
            segments.push_back(std::move(*next));
        }
        // Looking on after the expected number is what exposes a surplus: an extra closing segment
        // makes the result longer than `expected`, and the caller's size check fails.
        for (auto& late : sniffer.collect(fromPort, 1000)) {
            segments.push_back(std::move(late));
        }
        return segments;
    }
};

TEST_P(ConnectionCloseLab, EstablishedConnectionEndsWithFinThenRst) {
    const bool ipv6 = GetParam();
    // Each family and each test in this suite has a port of its own, so the closing segments of
    // one run are not counted in the next.
    const uint16_t port = ipv6 ? 42006 : 42004;
    auto sniffer = sniffIn(lab().target());

    lab().runIn(lab().client(), [&] {
        auto c = connectionTo(targetAddress(ipv6));
        ASSERT_TRUE(c->openRawSockets());
        c->setTcp(port, 7, false);
        c->setEstablished(true);
        auto h = c->tcp();
        // Fixed numbers make the closing segments predictable; the expected table below is derived
        // from 5000.
        h->seq_ = 5000;
        h->ack_ = 9000;
        std::vector<u_char> data(100, 'd');
        EXPECT_TRUE(c->sendPacket(c->buildPacket(data.size(), data.data())));
        // The connection goes away here, still established.
    });

    const auto segments = segmentsFrom(*sniffer, port, 3);
    ASSERT_EQ(segments.size(), 3u);
    struct Expected {
        uint8_t flags;
        uint32_t seq;
        uint16_t window;
        std::size_t payload;
    };
    // Data at 5000 with 100 bytes ends at 5100, where the FIN goes. A FIN occupies one sequence
    // number itself, so the RST follows at 5101. The closing segments carry no payload and a
    // window of zero.
    const Expected expected[] = {{TcpLayer::ACK | TcpLayer::PSH, 5000, 5840, 100},
                                 {TcpLayer::FIN, 5100, 0, 0}, // after the data, not inside it
                                 {TcpLayer::RST, 5101, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto* tcp = segments[i].packet->getLayer<TcpLayer>();
        EXPECT_EQ(tcp->getFlags(), expected[i].flags);
        EXPECT_EQ(tcp->getSequenceNumber(), expected[i].seq);
        EXPECT_EQ(tcp->getWindow(), expected[i].window);
        EXPECT_EQ(payloadOf(*segments[i].packet).size(), expected[i].payload);
    }
}

TEST_P(ConnectionCloseLab, UnestablishedConnectionEndsWithRstOnly) {
    const bool ipv6 = GetParam();
    const uint16_t port = ipv6 ? 42016 : 42014;
    auto sniffer = sniffIn(lab().target());
    uint32_t isn = 0;

    lab().runIn(lab().client(), [&] {
        auto c = connectionTo(targetAddress(ipv6));
        ASSERT_TRUE(c->openRawSockets());
        c->setTcp(port, 7, false);
        // Read while the connection still exists; the checks need it after the lambda has
        // destroyed it.
        isn = c->getTcpSeq();
        EXPECT_TRUE(c->sendPacket(c->buildPacket(0, nullptr))); // the SYN
    });

    const auto segments = segmentsFrom(*sniffer, port, 2);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].packet->getLayer<TcpLayer>()->getFlags(), TcpLayer::SYN);
    const auto* rst = segments[1].packet->getLayer<TcpLayer>();
    EXPECT_EQ(rst->getFlags(), TcpLayer::RST);
    // The SYN uses up one sequence number, so the RST comes right after it. The sum is taken in 32
    // unsigned bits and wraps as TCP does: an initial 0xffffffff gives 0.
    EXPECT_EQ(rst->getSequenceNumber(), isn + 1);
    EXPECT_EQ(rst->getWindow(), 0);
}

TEST_P(ConnectionCloseLab, NothingWithoutSourcePortOrPeer) {
    const bool ipv6 = GetParam();
    // Two places are watched: the target for anything sent across the network, the client for
    // anything that stays on its own side.
    auto targetSniffer = sniffIn(lab().target());
    auto clientSniffer = sniffIn(lab().client());

    lab().runIn(lab().client(), [&] {
        // No source port: nothing to close.
        auto c = connectionTo(targetAddress(ipv6));
        ASSERT_TRUE(c->openRawSockets());
        c->setTcp(0, 7, false);
        // Being established would normally bring a FIN and an RST, as the first test of this suite
        // shows, so the missing source port is what has to keep this connection silent.
        c->setEstablished(true);
        // Destroys the connection now, inside the client's namespace, where its closing segments
        // would be sent from.
        c.reset();

        // A listening connection has nobody to send a closing segment to;
        // one to the unspecified address would come back over loopback.
        auto listening = std::make_shared<Connection>(1, 2, 3);
        // Only IPv6 needs setting up: a default-constructed Boost address is the unspecified IPv4
        // one.
        if (ipv6) {
            listening->layer3_.sourceAddress = boost::asio::ip::address_v6();
            listening->layer3_.destinationAddress = boost::asio::ip::address_v6();
            listening->layer3_.isIpv6 = true;
        }
        ASSERT_TRUE(listening->openRawSockets());
        listening->setTcp(42020, 0, false);
        listening->setEstablished(true);
    });

    const auto isTcp = [](const Packet& p) { return p.getLayer<TcpLayer>() != nullptr; };
    // Absence can only be shown by waiting for a while. The client's sniffer gets a shorter wait
    // because this half second has already passed when its turn comes.
    EXPECT_TRUE(targetSniffer->collect(isTcp, 500).empty());
    EXPECT_TRUE(clientSniffer->collect(isTcp, 100).empty());
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectionCloseLab, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "v6" : "v4"); });

// ---------------------------------------------------------------------------
// Raw sockets

TEST_F(ConnectionLab, OpensTheSocketsOfTheDestinationsFamily) {
    lab().runIn(lab().client(), [&] {
        struct Case {
            const char* name;
            address destination;
            bool v4;
            bool v6;
        };
        // The flags say which family can be sent after opening. A concrete destination opens the
        // socket of its own family; an unspecified one, of either family, opens both.
        const Case cases[] = {{"ipv4", lab().target().ipv4(), true, false},
                              {"ipv6", lab().target().ipv6(), false, true},
                              {"unspecified ipv4", boost::asio::ip::address_v4(), true, true},
                              {"unspecified ipv6", boost::asio::ip::address_v6(), true, true}};
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            Connection c(1, 2, 3);
            c.layer3_.destinationAddress = k.destination;
            c.layer3_.sourceAddress = k.destination.is_v6() ? clientAddress(true) : clientAddress(false);
            c.setIcmp();
            ASSERT_TRUE(c.openRawSockets());
            EXPECT_TRUE(c.isOpen());
            // Which sockets opened shows in what can be sent.
            c.layer3_.destinationAddress = targetAddress(false);
            c.layer3_.sourceAddress = clientAddress(false);
            // The sockets were chosen when the connection opened, so changing the addresses now
            // does not open another. The send succeeds only if the socket of the new destination's
            // family is already there.
            EXPECT_EQ(c.sendPacket(c.buildPacket(0, nullptr)), k.v4);
            c.layer3_.destinationAddress = targetAddress(true);
            c.layer3_.sourceAddress = clientAddress(true);
            EXPECT_EQ(c.sendPacket(c.buildPacket(0, nullptr)), k.v6);
            EXPECT_EQ(c.getLastError(), 0); // a missing socket leaves it alone
            EXPECT_TRUE(c.close());
            EXPECT_FALSE(c.isOpen());
            EXPECT_FALSE(c.isEstablished());
        }
    });
}

TEST_F(ConnectionLab, BindsToTheSourceAddressOrRefusesIt) {
    lab().runIn(lab().client(), [&] {
        // The client's own address binds, and probes still leave.
        auto c = connectionTo(targetAddress(true));
        // Set before opening, because the bind is part of openRawSockets.
        c->setBindSource();
        ASSERT_TRUE(c->openRawSockets());
        c->setIcmp();
        EXPECT_TRUE(c->sendPacket(c->buildPacket(0, nullptr))) << "errno " << c->getLastError();

        // An address that is not the client's.
        auto foreign = connectionTo(targetAddress(false));
        foreign->layer3_.sourceAddress = lab().target().ipv4();
        foreign->setBindSource();
        // Caught by hand so that the message can be checked too. ADD_FAILURE is reached only when
        // nothing was thrown, and an exception of another type leaves the block and fails the
        // test.
        try {
            foreign->openRawSockets();
            ADD_FAILURE() << "bound to a foreign address";
        } catch (const InterfaceResolutionException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot use the selected source IP (" + lab().target().ipv4().to_string() + ")");
        }
        // The exception does not replace the connection's own state: the errno is kept and no
        // socket counts as open.
        EXPECT_NE(foreign->getLastError(), 0);
        EXPECT_FALSE(foreign->isOpen());

        // An IPv6 source with an unspecified IPv4 destination: the IPv4
        // socket, opened first, cannot take it, and the IPv6 one is never opened.
        Connection mixed(1, 2, 3);
        mixed.layer3_.sourceAddress = clientAddress(true);
        mixed.setBindSource();
        try {
            mixed.openRawSockets();
            ADD_FAILURE() << "bound an IPv4 socket to an IPv6 address";
        } catch (const InterfaceResolutionException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot use the selected source IP (" + clientAddress(true).to_string() + ")");
        }
        EXPECT_EQ(mixed.getLastError(), EAFNOSUPPORT);
        EXPECT_FALSE(mixed.isOpen());
    });
}

TEST_F(ConnectionLab, DeviceBindingFailureOnlyClosesTheSocket) {
    lab().runIn(lab().client(), [&] {
        auto c = connectionTo(targetAddress(false));
        c->bindToDevice_ = true;
        EXPECT_TRUE(c->openRawSockets()); // the route's own interface
        c->setIcmp();
        EXPECT_TRUE(c->sendPacket(c->buildPacket(0, nullptr)));

        c->interface_ = Interface("vx-nosuchif");
        // The connection is still open from the first call. After the failed second one isOpen()
        // is false, so the earlier success does not linger.
        EXPECT_FALSE(c->openRawSockets());
        EXPECT_EQ(c->getLastError(), ENODEV);
        EXPECT_FALSE(c->isOpen());
    });
}

// The kernel reads at most 15 characters of a device name: a longer name is
// refused before the call instead of binding to the device whose name is its
// first 15 characters.
TEST_F(ConnectionLab, ADeviceNameTooLongForTheKernelBindsNothing) {
    const std::string device = "vxbind15chars.x"; // 15 characters, the most a name can have
    ASSERT_TRUE(lab().run(lab().client(), "ip link add " + device + " type veth peer name vxbindpeer").ok());
    // Deletes the device however the test ends, since the client's namespace is shared with the
    // other tests of the suite. It is declared after the ASSERT, so a device that was never
    // created is not deleted; removing one veth end takes its peer along.
    struct Remove {
        std::function<void()> action;
        ~Remove() { action(); }
    } remove{[&] { lab().run(lab().client(), "ip link del " + device); }};
    lab().runIn(lab().client(), [&] {
        auto c = connectionTo(targetAddress(false));
        c->bindToDevice_ = true;
        c->interface_ = Interface(device);
        EXPECT_TRUE(c->openRawSockets()) << strerror(c->getLastError());

        // 16 characters, whose first 15 name the device just created. Cut to size, the name would
        // bind successfully, so the refusal shows that the full length was looked at.
        c->interface_ = Interface(device + "y");
        EXPECT_FALSE(c->openRawSockets());
        EXPECT_EQ(c->getLastError(), ENAMETOOLONG);
        EXPECT_FALSE(c->isOpen());
    });
}

/// The descriptors of this process.
std::set<int> openDescriptors() {
    // Works in two passes because the directory iterator has a descriptor open while it lists, and
    // that one shows up too. By the second loop it is closed, fcntl fails on it, and it drops out.
    std::set<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        listed.insert(std::stoi(entry.path().filename().string()));
    }
    std::set<int> result; // without the listing's own descriptor, closed by now
    for (const int fd : listed) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            result.insert(fd);
        }
    }
    return result;
}

TEST_F(ConnectionLab, CloseEndsBothSocketsWhenTheFirstFails) {
    lab().runIn(lab().client(), [&] {
        Connection c(1, 2, 3); // no destination: both families
        // Comparing the descriptors before and after opening is how the test gets at the socket
        // numbers.
        const std::set<int> before = openDescriptors();
        ASSERT_TRUE(c.openRawSockets());
        std::vector<int> opened;
        for (const int fd : openDescriptors()) {
            if (before.count(fd) == 0) {
                opened.push_back(fd);
            }
        }
        ASSERT_EQ(opened.size(), 2u);
        // Asking one socket for its family is enough: there are exactly two, one of each family,
        // so the other must be the IPv6 one if this is IPv4, and the reverse.
        int domain = 0;
        socklen_t length = sizeof(domain);
        ASSERT_EQ(::getsockopt(opened[0], SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
        const int v4 = domain == AF_INET ? opened[0] : opened[1];
        const int v6 = domain == AF_INET ? opened[1] : opened[0];

        ::close(v4); // behind the connection's back: closing it again fails
        // Nothing may open a descriptor between the two closes: the kernel would hand out the
        // freed number again, and the connection would close that descriptor instead of failing
        // with EBADF.
        EXPECT_FALSE(c.close());
        EXPECT_EQ(c.getLastError(), EBADF);
        EXPECT_FALSE(c.isOpen());
        // F_GETFD fails on a closed descriptor, which shows that the error on the first socket did
        // not stop close() from reaching the second.
        EXPECT_EQ(::fcntl(v6, F_GETFD), -1) << "the IPv6 socket was left open";
    });
}

TEST_F(ConnectionLab, SendFailureKeepsTheErrno) {
    lab().runIn(lab().client(), [&] {
        auto c = connectionTo(targetAddress(false));
        ASSERT_TRUE(c->openRawSockets());
        c->setIcmp();
        // Bigger than the client's own link: the kernel refuses it.
        EXPECT_FALSE(c->sendPacket(c->buildPacket(1600, zeroPayload)));
        EXPECT_EQ(c->getLastError(), EMSGSIZE);
        // The refused packet leaves the socket open and usable, so a smaller one goes out over the
        // same connection.
        EXPECT_TRUE(c->sendPacket(c->buildPacket(100, zeroPayload)));
    });
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
