/*
 * Checks that the payload length is summed over raw layers, and that an address carried in a TCP
 * or UDP probe payload is preferred to the target address, which is the answer when none can be
 * read.
 */
#include "support/PacketFixtures.h"
#include "utils/PacketUtils.h"

#include <gtest/gtest.h>

namespace vx {
namespace test {
namespace {

using namespace ravlet::net::packet;
using ravlet::utils::payloadAddress;
using ravlet::utils::payloadLength;

TEST(PayloadLength, SumsEveryRawLayer) {
    EXPECT_EQ(payloadLength(tcpProbe(false, TcpLayer::SYN, {}, {})), 0);
    Packet packet = tcpProbe(false, TcpLayer::ACK | TcpLayer::PSH, {}, counting(30));
    packet.push(RawLayer(counting(16)));
    EXPECT_EQ(payloadLength(packet), 46);
}

TEST(PayloadAddress, AddressCarriedInTheProbePayload) {
    std::vector<uint8_t> tcpPayload(46, 0);
    tcpPayload[30] = 198;
    tcpPayload[31] = 19;
    tcpPayload[33] = 9;
    Packet tcp = tcpProbe(false, TcpLayer::ACK | TcpLayer::PSH, {}, tcpPayload);
    EXPECT_EQ(payloadAddress(tcp, *tcp.getIpLayer()), "198.19.0.9");
    // Bytes 30 to 33 are still there, but a TCP payload of 45 bytes instead of 46 is too short, so
    // the target address is returned.
    tcpPayload.resize(45);
    tcp = tcpProbe(false, TcpLayer::ACK | TcpLayer::PSH, {}, tcpPayload);
    EXPECT_EQ(payloadAddress(tcp, *tcp.getIpLayer()), TARGET_V4);

    std::vector<uint8_t> udpPayload(72, 0);
    udpPayload[56] = 0x20;
    udpPayload[57] = 0x01;
    udpPayload[58] = 0x0d;
    udpPayload[59] = 0xb8;
    udpPayload[71] = 7;
    Packet udp = udpProbe(true, udpPayload);
    EXPECT_EQ(payloadAddress(udp, *udp.getIpLayer()), "2001:db8::7");
    // An all-zero address field counts as no address, even at full length.
    std::fill(udpPayload.begin(), udpPayload.end(), 0);
    udp = udpProbe(true, udpPayload);
    EXPECT_EQ(payloadAddress(udp, *udp.getIpLayer()), TARGET_V6);

    Packet echo = echoProbe(false, counting(100));
    EXPECT_EQ(payloadAddress(echo, *echo.getIpLayer()), TARGET_V4);
}

} // namespace
} // namespace test
} // namespace vx
