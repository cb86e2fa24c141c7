/*
 * Checks how an RTP probe header travels inside a layered packet. A header is turned into a raw
 * layer, pushed behind IPv4 and UDP and crafted; restampRtpProbe then writes a new time stamp into
 * that packet. The tests read the raw layer back through RtpHeader, and libtins serves as a second
 * opinion on the finished bytes. Packets without an RTP layer must be refused.
 */
#include "net/RtpHeader.h"
#include "net/packet/Packet.h"

#include "utils/TimeUtils.h"

#include <gtest/gtest.h>
#include <tins/tins.h>

#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace {

namespace pt = boost::posix_time;
using packet::Packet;
using packet::RawLayer;

// Layers go in from the outside inwards, and craft() comes last because lengths and checksums
// depend on everything pushed before it. A non-empty payload becomes a second raw layer behind the
// RTP one.
Packet udpProbe(RtpHeader& rtp, const std::string& payload) {
    Packet p;
    packet::Ipv4Layer ip;
    ip.setSourceIp("198.18.0.1");
    ip.setDestinationIp("198.18.0.2");
    ip.setTtl(64);
    p.push(ip);
    packet::UdpLayer udp;
    udp.setSourcePort(5004);
    udp.setDestinationPort(5006);
    p.push(udp);
    p.push(rtp.toRawLayer());
    if (!payload.empty())
        p.push(RawLayer(payload));
    p.craft();
    return p;
}

// libtins re-serialises with its own lengths and checksums.
void expectConsistent(const Packet& p) {
    // A wrong length or checksum in our bytes shows up as a difference, since libtins writes its
    // own values when it serialises.
    const std::vector<uint8_t> bytes = p.getBytes();
    Tins::IP oracle(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(oracle.serialize(), bytes);
}

// Codec 5 carries 20 payload bytes behind the 12-byte RTP header, hence 32. Foreign data is
// handled in two ways: matchesResponse answers false, while constructing a header from it throws.
TEST(RtpHeaderPacket, RawLayerRoundTrip) {
    RtpHeader request(1, 1, 5, 7, 1, 2, 3);
    const RawLayer layer = request.toRawLayer();
    EXPECT_EQ(layer.getSize(), 32u);
    EXPECT_EQ(RtpHeader(layer), request);

    RtpHeader reply(1, 2, 5, 7, 0, 0, 3);
    EXPECT_TRUE(request.matchesResponse(reply.toRawLayer()));
    EXPECT_FALSE(request.matchesResponse(RawLayer(std::string("SIP/2.0 200 OK\r\n"))));
    EXPECT_THROW(RtpHeader(RawLayer(std::string("short"))), RtpHeader::RtpException);
}

TEST(RtpHeaderPacket, RestampKeepsLayersAndRecrafts) {
    const uint32_t round = static_cast<uint32_t>(utils::wallClockNow().total_seconds() - 10);
    for (const std::string payload : {"", "abc"}) {
        SCOPED_TRACE(payload.empty() ? "rtp last" : "payload behind");
        RtpHeader rtp(1, 1, 5, 9, 21, 22, round);
        Packet p = udpProbe(rtp, payload);
        const size_t layers = p.getLayerCount();
        const std::vector<uint8_t> before = p.getBytes();

        // With false as the last argument restamping needs a clock offset; zero makes the stamp
        // follow the wall clock alone.
        rtp.setClockOffset(pt::seconds(0));
        rtp.restampRtpProbe(p, false);
        ASSERT_EQ(p.getLayerCount(), layers);
        const auto* layer = p.getLayer<RawLayer>();
        ASSERT_NE(layer, nullptr);
        const RtpHeader stamped(*layer);
        EXPECT_FALSE(stamped.isCorrupted());
        EXPECT_EQ(stamped.getSequence(), 9);
        EXPECT_EQ(stamped.getAgentId(), 21);
        // At least 10 s after the round, and not implausibly later.
        EXPECT_GE(stamped.getTimestamp(), 10 * 8000);
        // The round lies 10 s back, so about 80000 ticks of the 8000 Hz clock are expected. The
        // upper bound of ten minutes leaves room for a slow run.
        EXPECT_LT(stamped.getTimestamp(), 600 * 8000);
        if (!payload.empty()) {
            const auto* rest = static_cast<const RawLayer*>(p.getLayer(layers - 1));
            EXPECT_EQ(std::string(rest->getPayload().begin(), rest->getPayload().end()), payload);
        }
        EXPECT_EQ(p.getBytes().size(), before.size());
        EXPECT_NE(p.getBytes(), before);
        expectConsistent(p);
    }
}

// Without a clock offset the flag decides: false writes the invalid mark, true stamps from the
// local clock. Both results must still be properly crafted packets.
TEST(RtpHeaderPacket, RestampWithoutOffset) {
    const uint32_t round = static_cast<uint32_t>(utils::wallClockNow().total_seconds());
    RtpHeader rtp(1, 1, 5, 9, 21, 22, round);
    Packet p = udpProbe(rtp, "");
    rtp.restampRtpProbe(p, false);
    EXPECT_EQ(RtpHeader(*p.getLayer<RawLayer>()).getTimestamp(), RtpHeader::INVALID_TIMESTAMP);
    rtp.restampRtpProbe(p, true);
    EXPECT_NE(RtpHeader(*p.getLayer<RawLayer>()).getTimestamp(), RtpHeader::INVALID_TIMESTAMP);
    expectConsistent(p);
}

TEST(RtpHeaderPacket, RestampRefusesPacketsWithoutRtp) {
    RtpHeader rtp(1, 1, 5, 9, 21, 22, 1);
    Packet bare;
    bare.push(packet::Ipv4Layer());
    bare.push(packet::UdpLayer());
    EXPECT_THROW(rtp.restampRtpProbe(bare, true), RtpHeader::RtpException);
    Packet other = bare;
    other.push(RawLayer(std::string("OPTIONS sip:x SIP/2.0\r\n")));
    EXPECT_THROW(rtp.restampRtpProbe(other, true), RtpHeader::RtpException);
    // The refused packet keeps its three layers.
    EXPECT_EQ(other.getLayerCount(), 3u);
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
