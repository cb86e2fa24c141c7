// Replies that came in fragments: which captured packets are first
// fragments, and what the reply tests read from them.

#include "net/FragmentedReply.h"

#include "net/SipHeader.h"
#include "support/PacketFixtures.h"
#include "support/PingTestSupport.h"
#include "support/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::ravlet::net {
namespace {

using packet::PacketPtr;
namespace pkt = packet;

// A datagram from the test target to the test source.
pkt::Packet fromTarget(bool ipv6) {
    return test::ipFrom(ipv6 ? test::TARGET_V6 : test::TARGET_V4, ipv6 ? test::SOURCE_V6 : test::SOURCE_V4, ipv6);
}

pkt::Packet udpDatagram(bool ipv6, const std::vector<uint8_t>& payload) {
    pkt::Packet packet = fromTarget(ipv6);
    pkt::UdpLayer udp;
    udp.setSourcePort(5060);
    udp.setDestinationPort(40000);
    packet.push(udp);
    packet.push(pkt::RawLayer(payload));
    packet.craft();
    return packet;
}

// An echo reply carrying `data` bytes, as the target answers a large probe.
pkt::Packet echoReplyDatagram(bool ipv6, std::size_t data) {
    pkt::Packet packet = fromTarget(ipv6);
    if (ipv6) {
        pkt::Icmpv6Layer icmp;
        icmp.setType(pkt::Icmpv6Layer::ECHO_REPLY);
        icmp.setIdentifier(0x1234);
        icmp.setSequenceNumber(7);
        packet.push(icmp);
    } else {
        pkt::Icmpv4Layer icmp;
        icmp.setType(pkt::Icmpv4Layer::ECHO_REPLY);
        icmp.setIdentifier(0x1234);
        icmp.setSequenceNumber(7);
        packet.push(icmp);
    }
    packet.push(pkt::RawLayer(test::counting(data)));
    packet.craft();
    return packet;
}

// A SIP server's answer that runs long: a padding header behind the ones
// that tie it to the request, and a body.
std::string longSipAnswer() {
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 198.18.0.2:40000;branch=z9hG4bK-1\r\n"
           "From: <sip:vx-agent@198.19.0.2>;tag=1\r\n"
           "To: <sip:vx-agent@198.19.0.2>;tag=2\r\n"
           "Call-ID: abc@198.18.0.2\r\n"
           "CSeq: 3 OPTIONS\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: 10\r\n"
           "X-Pad: " +
           std::string(1800, 'p') + "\r\n\r\n0123456789";
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(FirstFragment, OffsetZeroWithMoreToFollow) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const pkt::Packet whole = udpDatagram(ipv6, test::counting(2000));
        EXPECT_TRUE(isFirstFragment(*test::fragmentOf(whole, 0, 1232)));
        EXPECT_FALSE(isFirstFragment(*test::fragmentOf(whole, 1232, 2000))); // a later one
        EXPECT_FALSE(isFirstFragment(*test::fragmentOf(whole, 0, 4000)));    // all of it in one
        EXPECT_FALSE(isFirstFragment(whole));
    }
    // A Fragment header cut short says nothing.
    pkt::Packet cut = test::ipHeader(true);
    cut.push(pkt::RawLayer(std::vector<uint8_t>{17, 0, 0, 1, 0}));
    cut.craft();
    cut.getLayer<pkt::Ipv6Layer>()->setNextHeader(pkt::Ipv6Layer::FRAGMENT);
    EXPECT_FALSE(isFirstFragment(cut));
}

// The first fragment is read as the answer it starts: its transport header
// decoded also behind an IPv6 Fragment header, and a SIP answer cut down to
// the header lines that came whole, so that it parses.
TEST(ReplyForMatching, FirstFragmentsAreTheAnswerTheyStart) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");

        const PacketPtr echo = test::fragmentOf(echoReplyDatagram(ipv6, 1400), 0, 1232);
        const PacketPtr echoRead = replyForMatching(echo, Layer5Protocol::NONE);
        const pkt::IcmpLayer* icmp = echoRead->getIcmpLayer();
        ASSERT_NE(nullptr, icmp);
        EXPECT_EQ(ipv6 ? pkt::Icmpv6Layer::ECHO_REPLY : pkt::Icmpv4Layer::ECHO_REPLY, icmp->getType());
        EXPECT_EQ(0x1234, icmp->getIdentifier());
        EXPECT_EQ(7, icmp->getSequenceNumber());
        EXPECT_EQ(echo->getIpLayer()->getSourceIp(), echoRead->getIpLayer()->getSourceIp());

        const std::vector<uint8_t> data = test::counting(1400);
        const PacketPtr datagram = test::fragmentOf(udpDatagram(ipv6, data), 0, 1232);
        const PacketPtr datagramRead = replyForMatching(datagram, Layer5Protocol::RTP);
        ASSERT_NE(nullptr, datagramRead->getLayer<pkt::UdpLayer>());
        EXPECT_EQ(5060, datagramRead->getLayer<pkt::UdpLayer>()->getSourcePort());
        EXPECT_EQ(40000, datagramRead->getLayer<pkt::UdpLayer>()->getDestinationPort());
        const std::vector<uint8_t> came(data.begin(), data.begin() + 1232 - 8);
        EXPECT_EQ(came, datagramRead->getLayer<pkt::RawLayer>()->getPayload());

        const PacketPtr sip = test::fragmentOf(udpDatagram(ipv6, bytesOf(longSipAnswer())), 0, 1232);
        const std::vector<uint8_t> captured = sip->getBytes();
        const PacketPtr sipRead = replyForMatching(sip, Layer5Protocol::SIP);
        ASSERT_NE(nullptr, sipRead->getLayer<pkt::UdpLayer>());
        const std::vector<uint8_t> headers = sipRead->getLayer<pkt::RawLayer>()->getPayload();
        const std::string text(headers.begin(), headers.end());
        EXPECT_EQ(0u, text.find("SIP/2.0 200 OK\r\n")) << text;
        EXPECT_NE(std::string::npos, text.find("CSeq: 3 OPTIONS\r\n")) << text;
        EXPECT_EQ(std::string::npos, text.find("X-Pad")) << text; // cut in two: left out
        EXPECT_EQ(std::string::npos, text.find("Content-")) << text;
        EXPECT_EQ(text.size() - 4, text.find("\r\n\r\n")) << text;
        EXPECT_EQ(200, SipHeader::parseStatusCode(headers.data(), headers.size()));
        // What was captured stays as it was.
        EXPECT_EQ(captured, sip->getBytes());
    }
}

// Anything but a first fragment comes back as captured: whole datagrams,
// later fragments, and first fragments that carry no transport header.
TEST(ReplyForMatching, OtherPacketsAsCaptured) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const pkt::Packet sip = udpDatagram(ipv6, bytesOf(longSipAnswer()));
        const PacketPtr whole = test::captured(sip);
        const PacketPtr later = test::fragmentOf(sip, 1232, 2000);
        for (const PacketPtr& packet : {whole, later}) {
            for (auto kind : {Layer5Protocol::NONE, Layer5Protocol::RTP, Layer5Protocol::SIP}) {
                EXPECT_EQ(packet, replyForMatching(packet, kind));
            }
        }
        // Not SIP: an IPv4 first fragment is read as it came.
        const PacketPtr first = test::fragmentOf(sip, 0, 1232);
        if (!ipv6) {
            EXPECT_EQ(first, replyForMatching(first, Layer5Protocol::RTP));
        }
    }
    // An IPv6 first fragment of a kind with no transport header to decode
    // (an encrypted payload, protocol 50).
    pkt::Packet esp = test::ipHeader(true);
    esp.push(pkt::RawLayer(std::vector<uint8_t>{50, 0, 0, 1, 0, 0, 0, 42, 1, 2, 3, 4, 5, 6, 7, 8}));
    esp.craft();
    esp.getLayer<pkt::Ipv6Layer>()->setNextHeader(pkt::Ipv6Layer::FRAGMENT);
    const auto bytes = esp.getBytes();
    const PacketPtr captured = pkt::dissectIp(bytes.data(), bytes.size());
    ASSERT_TRUE(isFirstFragment(*captured));
    EXPECT_EQ(captured, replyForMatching(captured, Layer5Protocol::SIP));
    EXPECT_EQ(nullptr, replyForMatching(nullptr, Layer5Protocol::SIP));
}

} // namespace
} // namespace vx::ravlet::net
