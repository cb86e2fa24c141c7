// Field readers, reply matching, the IPv6 extension-header rebuild and the
// packet text of the logs.

#include "asio/Endpoint.h"
#include "net/PacketAccess.h"
#include "support/PacketFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vx {
namespace test {
namespace {

using namespace ravlet::net;
using namespace ravlet::net::packet;

// An ICMP error from the router quoting the first `quoted` bytes of the probe.
Packet icmpErrorQuoting(const Packet& probe, size_t quoted, bool ipv6) {
    std::vector<uint8_t> quote = probe.getBytes();
    // Cuts the quote but never pads it: asking for 200 bytes of the 140-byte IPv4 TCP probe quotes
    // all of it.
    quote.resize(std::min(quoted, quote.size()));
    Packet reply = timeExceededHeader(ipv6);
    reply.push(RawLayer(quote));
    reply.craft();
    std::vector<uint8_t> bytes = reply.getBytes();
    // Copies the packet out of the pointer, so the result outlives the dissected object.
    return *dissectIp(bytes.data(), bytes.size()); // as captured
}

// Changes byte `at` of the quoted datagram (counted from its IP header).
Packet withQuoteByte(Packet reply, size_t at, uint8_t value) {
    // The packet came in by value, so the caller's reply keeps its bytes and can serve for several
    // variants. It must have a raw layer, which is where dissection leaves the quote; at() throws
    // if the offset lies beyond a shortened quote.
    auto* raw = reply.getLayer<RawLayer>();
    raw->getPayload().at(at) = value;
    return reply;
}

// Runs each probe kind against quotes that are cut short or changed in one place, to pin which
// differences a match tolerates. Offsets are counted from the end of the IP header, so the same
// numbers serve both IP versions.
TEST(IcmpQuoteMatches, QuotesOfEachProbeKind) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const size_t ipHeader = v6 ? 40 : 20;
        // Both versions carry the probe's id 0x4711, IPv4 as the identification and IPv6 in the
        // flow label. Writing 0x12 over the low byte turns it into 0x4712.
        const size_t idByte = v6 ? 3 : 5; // low byte of flow label / identification

        Packet tcp = tcpProbe(v6, TcpLayer::ACK | TcpLayer::PSH, {}, counting(100));
        // Only the IP header and 8 bytes quoted: enough for ports and sequence number.
        EXPECT_TRUE(icmpQuoteMatches(tcp, icmpErrorQuoting(tcp, ipHeader + 8, v6)));
        // A middlebox changed the window behind those 8 bytes.
        EXPECT_TRUE(icmpQuoteMatches(tcp, withQuoteByte(icmpErrorQuoting(tcp, 200, v6), ipHeader + 14, 0)));
        // Other sequence bytes: still the probe while IP identification and ports agree.
        Packet otherSequence = withQuoteByte(icmpErrorQuoting(tcp, 200, v6), ipHeader + 7, 0);
        EXPECT_TRUE(icmpQuoteMatches(tcp, otherSequence));
        // With the sequence number already different, changing the IP id as well ends the match,
        // although the ports still agree.
        EXPECT_FALSE(icmpQuoteMatches(tcp, withQuoteByte(otherSequence, idByte, 0x12)));
        // Fewer than 8 comparable bytes.
        EXPECT_FALSE(icmpQuoteMatches(tcp, icmpErrorQuoting(tcp, ipHeader + 7, v6)));

        Packet udp = udpProbe(v6, counting(100));
        Packet udpReply = icmpErrorQuoting(udp, 200, v6);
        EXPECT_TRUE(icmpQuoteMatches(udp, udpReply));
        // Offset 50 lies 42 bytes into the UDP payload, so only quoted data differs.
        Packet altered = withQuoteByte(udpReply, ipHeader + 50, 0xee);
        EXPECT_TRUE(icmpQuoteMatches(udp, altered)); // same IP identification and ports
        EXPECT_FALSE(icmpQuoteMatches(udp, withQuoteByte(altered, idByte, 0x12)));
        // Byte 1 is the low half of the source port: 40000 is 0x9c40 and becomes 0x9c99, or 40089.
        // The matching IP id does not make up for that.
        EXPECT_FALSE(icmpQuoteMatches(udp, withQuoteByte(udpReply, ipHeader + 1, 0x99))); // other port

        Packet echo = echoProbe(v6, counting(32));
        Packet echoReply = icmpErrorQuoting(echo, 200, v6);
        // An echo has no ports. A changed checksum is tolerated, but the sequence number and the
        // data behind the 8 header bytes must agree even though the IP id still does.
        EXPECT_TRUE(icmpQuoteMatches(echo, withQuoteByte(echoReply, ipHeader + 2, 0xab)));   // checksum
        EXPECT_FALSE(icmpQuoteMatches(echo, withQuoteByte(echoReply, ipHeader + 7, 0xab)));  // sequence
        EXPECT_FALSE(icmpQuoteMatches(echo, withQuoteByte(echoReply, ipHeader + 30, 0xab))); // data

        // Another destination never matches, nor does a packet that is no ICMP error.
        Packet elsewhere = udpProbe(v6, counting(100));
        elsewhere.getIpLayer()->setDestinationIp(v6 ? ROUTER_V6 : ROUTER_V4);
        // Crafts again because the destination address is part of the checksums already computed.
        elsewhere.craft();
        EXPECT_FALSE(icmpQuoteMatches(udp, icmpErrorQuoting(elsewhere, 200, v6)));
        EXPECT_FALSE(icmpQuoteMatches(udp, udp));
    }
}

TEST(IsReverseOf, TcpAddressesAndPortsSwapped) {
    Packet syn = tcpProbe(false, TcpLayer::SYN, {}, {});
    // The answer is a copy with addresses and ports swapped and is not crafted again: the
    // comparison goes by those fields, so old checksums and unchanged flags do not matter.
    Packet synAck = syn;
    auto* ip = synAck.getLayer<Ipv4Layer>();
    ip->setSourceIp(TARGET_V4);
    ip->setDestinationIp(SOURCE_V4);
    auto* tcp = synAck.getLayer<TcpLayer>();
    tcp->setSourcePort(80);
    tcp->setDestinationPort(40000);
    EXPECT_TRUE(isReverseOf(synAck, syn));
    EXPECT_TRUE(isReverseOf(syn, synAck));
    EXPECT_FALSE(isReverseOf(syn, syn));
    // tcp still points into synAck, so this changes the packet compared on the next line.
    tcp->setSourcePort(81);
    EXPECT_FALSE(isReverseOf(synAck, syn));
    Packet udp = udpProbe(false, {});
    EXPECT_FALSE(isReverseOf(udp, udp));
}

TEST(FieldReaders, IpFieldsOfBothVersions) {
    Packet v4 = udpProbe(false, counting(10));
    auto* ip4 = v4.getLayer<Ipv4Layer>();
    // DSCP is the upper six bits of the TOS byte: 46 << 2 = 184.
    ip4->setDscp(46);
    ip4->setTtl(3);
    EXPECT_EQ(ip4->getTos(), 184);
    EXPECT_EQ(getIpDscp(ip4), 46);
    EXPECT_EQ(getIpTtl(ip4), 3);
    EXPECT_EQ(getIpId(ip4), 0x4711u);
    EXPECT_EQ(getIpTotalLength(v4), 20 + 8 + 10);

    Packet v6 = udpProbe(true, counting(10));
    auto* ip6 = v6.getLayer<Ipv6Layer>();
    // Unlike setDscp() above, this setter takes the whole traffic class byte, so the DSCP has to
    // be shifted into place.
    ip6->setTrafficClass(46 << 2);
    ip6->setHopLimit(4);
    EXPECT_EQ(getIpDscp(ip6), 46);
    EXPECT_EQ(getIpTtl(ip6), 4);
    EXPECT_EQ(getIpId(ip6), 0x4711u);
    // The length field of IPv6 leaves out the fixed header, so the reader must add its 40 bytes to
    // give a total comparable with IPv4.
    EXPECT_EQ(getIpTotalLength(v6), 40 + 8 + 10);
    EXPECT_EQ(getPacketSourceIp(v6), SOURCE_V6);
    EXPECT_EQ(getPacketSourcePort(v6), 40000);

    EXPECT_EQ(getIpId(nullptr), 0u);
    // Without an IP layer the address, port and offset readers return an empty string, 0 and -1,
    // but the total length throws, so its callers must be ready for the exception.
    Packet none;
    none.push(RawLayer(counting(4)));
    EXPECT_EQ(getPacketSourceIp(none), "");
    EXPECT_EQ(getPacketSourcePort(none), 0);
    EXPECT_EQ(getIpLayerOffset(none), -1);
    try {
        getIpTotalLength(none);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Packet contains no IPv4/6 layer");
    }
}

TEST(FieldReaders, OffsetsAndOptions) {
    const TcpOptionMss mss(1400);
    const TcpOptionNop nop;
    const TcpOptionWindowScale ws(9);
    std::vector<uint8_t> frame =
        ethernetFrame(tcpProbe(false, TcpLayer::SYN | TcpLayer::ACK, {&mss, &nop, &ws}, {}).getBytes(), false);
    PacketPtr packet = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET);
    // Offsets count from the start of the frame: 14 bytes of Ethernet, 34 after the 20 bytes of
    // IPv4, and 54 after the fixed TCP header, where the first option begins.
    EXPECT_EQ(getIpLayerOffset(*packet), 14);
    EXPECT_EQ(getLayerOffset(*packet, protocol::TCP), 34);
    EXPECT_EQ(getLayerOffset(*packet, protocol::TCP_OPTION_MSS), 54);
    EXPECT_EQ(getIcmpLayerOffset(*packet), -1);
    uint16_t value = 0;
    ASSERT_TRUE(getMssOption(*packet, value));
    EXPECT_EQ(value, 1400);
    int shift = 0;
    ASSERT_TRUE(getWindowScaleOption(*packet, shift));
    EXPECT_EQ(shift, 9);

    Packet bare = tcpProbe(false, TcpLayer::SYN, {}, {});
    EXPECT_FALSE(getMssOption(bare, value));
    EXPECT_FALSE(getWindowScaleOption(bare, shift));
    // The length byte counts kind, length and data, so two data bytes make it 4. The reader still
    // accepts the option and takes the first data byte, 5, as the shift.
    const TcpOption oddScale(TcpOptionLayer::WINDOW_SCALE, {5, 0}); // length 4 instead of 3
    Packet odd = tcpProbe(false, TcpLayer::SYN, {&oddScale}, {});
    ASSERT_TRUE(getWindowScaleOption(odd, shift));
    EXPECT_EQ(shift, 5);
}

TEST(FieldReaders, LinkLayerAddresses) {
    std::vector<uint8_t> ip = udpProbe(false, {}).getBytes();
    std::vector<uint8_t> frame = ethernetFrame(ip, false);
    PacketPtr eth = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET);
    MacBytes mac{};
    ASSERT_TRUE(getPacketDestinationMac(*eth, mac));
    EXPECT_EQ(macToString(mac), "02:00:00:00:00:02");
    ASSERT_TRUE(getPacketSourceMac(*eth, mac));
    EXPECT_EQ(macToString(mac), "02:00:00:00:00:01");
    MacAddress address;
    ASSERT_TRUE(getPacketDestinationMac(*eth, address));
    EXPECT_EQ(address.toString(), "02:00:00:00:00:02");

    // A cooked capture has no destination address, and IP bytes are none either.
    std::vector<uint8_t> cooked = {0, 4, 0, 1, 0, 6, 2, 0, 0, 0, 0, 7, 0, 0, 0x08, 0x00};
    // The 16 cooked bytes in front contain a single address, the six bytes from offset 6: 2, 0, 0,
    // 0, 0, 7. It belongs to the sender, so only the source reader can succeed.
    cooked.insert(cooked.end(), ip.begin(), ip.end());
    PacketPtr sll = dissectFrame(cooked.data(), cooked.size(), linktype::LINUX_SLL);
    // A failed read must leave the output alone. It starts zeroed, so a real address written to it
    // would show.
    MacBytes untouched{};
    EXPECT_FALSE(getPacketDestinationMac(*sll, untouched));
    EXPECT_EQ(untouched, MacBytes{});
    MacAddress none;
    EXPECT_FALSE(getPacketDestinationMac(*sll, none));
    EXPECT_TRUE(none.isZero());
    ASSERT_TRUE(getPacketSourceMac(*sll, mac));
    EXPECT_EQ(macToString(mac), "02:00:00:00:00:07");
    PacketPtr bare = dissectIp(ip.data(), ip.size());
    EXPECT_FALSE(getPacketDestinationMac(*bare, untouched));
    EXPECT_EQ(untouched, MacBytes{});
}

TEST(FieldReaders, IcmpErrorTypes) {
    struct Row {
        bool v6;
        uint8_t type;
        bool error;
    };
    // The echo requests 8 and 128 give true like the unreachable and time exceeded types, while
    // the echo replies 0 and 129 and the redirects 5 and 137 give false.
    const Row rows[] = {{false, 0, false},  {false, 5, false},  {false, 8, true},  {false, 3, true}, {false, 11, true},
                        {true, 129, false}, {true, 137, false}, {true, 128, true}, {true, 2, true},  {true, 1, true}};
    for (const Row& row : rows) {
        Icmpv4Layer v4;
        Icmpv6Layer v6;
        // The cast gives both branches a common reference type, so setType() works on the chosen
        // object itself and not on a copy.
        IcmpLayer& icmp = row.v6 ? static_cast<IcmpLayer&>(v6) : v4;
        icmp.setType(row.type);
        EXPECT_EQ(isIcmpError(&icmp), row.error) << (row.v6 ? "ICMPv6 " : "ICMP ") << int(row.type);
    }
    EXPECT_FALSE(isIcmpError(nullptr));
}

// A TCP segment carrying a one-way header and a 16-byte address block.
Packet onewayPing(bool v2, const std::vector<uint8_t>& address) {
    // The sizes are those of the two one-way header formats. In v1 the first byte is the PING code
    // 3; in v2 it is the version mark 4, and the type byte behind it stays 0.
    std::vector<uint8_t> payload(v2 ? 39 : 30, 0);
    payload[0] = v2 ? 4 : 3;
    // The block has room for an IPv6 address. An IPv4 address takes the first four bytes and the
    // rest stays zero; the address passed in must not exceed 16 bytes.
    std::vector<uint8_t> block(16, 0);
    std::copy(address.begin(), address.end(), block.begin());
    payload.insert(payload.end(), block.begin(), block.end());
    return tcpProbe(false, TcpLayer::ACK | TcpLayer::PSH, {}, payload);
}

TEST(PayloadDestinationAddress, AddressBlockBehindTheOnewayHeader) {
    EXPECT_EQ(getPayloadDestinationAddress(onewayPing(true, {198, 19, 0, 9})), "198.19.0.9");
    EXPECT_EQ(getPayloadDestinationAddress(onewayPing(false, {198, 19, 0, 9})), "198.19.0.9");
    // An all-zero block counts as no address, and the IP destination is returned instead.
    EXPECT_EQ(getPayloadDestinationAddress(onewayPing(true, {0, 0, 0, 0})), TARGET_V4);
    // 45 bytes are one short of the 30 + 16 that a v1 header with its address block needs.
    EXPECT_EQ(getPayloadDestinationAddress(tcpProbe(false, TcpLayer::ACK | TcpLayer::PSH, {}, counting(45))),
              TARGET_V4);
    // For UDP the block starts at offset 56, so 72 bytes are the least that holds it: 56 + 16. One
    // byte less, as tried below, falls back to the IP destination.
    std::vector<uint8_t> udpPayload(72, 0);
    udpPayload[56] = 198;
    udpPayload[57] = 19;
    udpPayload[59] = 7;
    EXPECT_EQ(getPayloadDestinationAddress(udpProbe(false, udpPayload)), "198.19.0.7");
    udpPayload.resize(71);
    EXPECT_EQ(getPayloadDestinationAddress(udpProbe(false, udpPayload)), TARGET_V4);
    EXPECT_EQ(getPayloadDestinationAddress(echoProbe(false, counting(100))), TARGET_V4);
}

TEST(FillEndpoints, ProtocolsAndVersions) {
    ravlet::asio::Endpoint source, destination;
    ASSERT_TRUE(fillEndpoints(tcpProbe(true, TcpLayer::SYN, {}, {}), source, destination));
    // The last two arguments are the IP version, 1 for IPv4 and 2 for IPv6, and the protocol, 1
    // for TCP, 2 for ICMP and 3 for UDP. ICMP has no ports, so its endpoints get port 0.
    EXPECT_EQ(source, ravlet::asio::Endpoint(SOURCE_V6, 40000, 2, 1));
    EXPECT_EQ(destination, ravlet::asio::Endpoint(TARGET_V6, 80, 2, 1));
    ASSERT_TRUE(fillEndpoints(udpProbe(false, {}), source, destination));
    EXPECT_EQ(destination, ravlet::asio::Endpoint(TARGET_V4, 5060, 1, 3));
    ASSERT_TRUE(fillEndpoints(echoProbe(false, {}), source, destination));
    EXPECT_EQ(source, ravlet::asio::Endpoint(SOURCE_V4, 0, 1, 2));
    Packet ipOnly = ipHeader(false);
    // A packet without a transport layer fails and leaves the outputs alone. The next check relies
    // on source still holding the result of the echo call above.
    EXPECT_FALSE(fillEndpoints(ipOnly, source, destination));
    EXPECT_EQ(source, ravlet::asio::Endpoint(SOURCE_V4, 0, 1, 2)); // left as it was
}

// What a kernel socket sends of a crafted packet: the payload only, to the
// packet's destination address and port; the kernel makes the headers.
TEST(GetSocketPayload, UdpGivesThePayloadAndTheDestinationPort) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        auto packet = std::make_shared<Packet>(udpProbe(v6, {'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
        packet->getLayer<UdpLayer>()->setSourcePort(9); // ignored: the kernel uses the socket's own port
        ravlet::asio::Endpoint destination;
        // The second argument is true for IPv4 and false for IPv6.
        const auto payload = getSocketPayload(*packet, !v6, destination);
        packet.reset(); // the payload is a copy
        ASSERT_TRUE(payload);
        EXPECT_EQ(std::string(payload->begin(), payload->end()), "payload");
        EXPECT_EQ(destination, ravlet::asio::Endpoint(v6 ? TARGET_V6 : TARGET_V4, 5060, v6 ? 2 : 1, 3));
    }
}

TEST(GetSocketPayload, TcpWithoutPayloadGivesNoBytes) {
    ravlet::asio::Endpoint destination;
    const auto payload = getSocketPayload(tcpProbe(false, TcpLayer::ACK, {}, {}), true, destination);
    // The result is set but empty: a segment without data differs from a packet that cannot be
    // sent at all, for which the result is unset.
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->empty());
    EXPECT_EQ(destination, ravlet::asio::Endpoint(TARGET_V4, 80, 1, 1));
    const auto data = getSocketPayload(tcpProbe(true, TcpLayer::ACK, {}, {1, 2, 3}), false, destination);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(GetSocketPayload, WithoutTransportLayerThereIsNothingToSend) {
    // A recognisable value that none of the packets below contains, so a write to the output on
    // failure would be noticed.
    const ravlet::asio::Endpoint untouched("198.18.0.9", 7, 1, 3);
    ravlet::asio::Endpoint destination = untouched;
    EXPECT_FALSE(getSocketPayload(echoProbe(false, {1, 2}), true, destination));
    EXPECT_FALSE(getSocketPayload(ipHeader(true), false, destination));
    Packet udpOnly;
    udpOnly.push(UdpLayer());
    EXPECT_FALSE(getSocketPayload(udpOnly, true, destination));
    EXPECT_EQ(destination, untouched);
}

// IPv6 + Fragment header (next 17) + the first part of a UDP datagram, as captured.
PacketPtr fragmentedUdp(uint16_t sourcePort, uint16_t checksum) {
    Packet udp = udpProbe(true, counting(64));
    // Both fields are changed after udpProbe() has returned and the datagram is not crafted again,
    // so its bytes carry the given checksum, whether or not it fits the data.
    udp.getLayer<UdpLayer>()->setSourcePort(sourcePort);
    udp.getLayer<UdpLayer>()->setChecksum(checksum);
    std::vector<uint8_t> transport = udp.getBytes();
    // Drops the 40-byte IPv6 header, as only the UDP header and data belong behind the Fragment
    // header.
    transport.erase(transport.begin(), transport.begin() + 40);
    Packet packet = ipHeader(true);
    std::vector<uint8_t> fragment = {17, 0, 0, 1, 0, 0, 0, 42}; // offset 0, more fragments
    fragment.insert(fragment.end(), transport.begin(), transport.end());
    packet.push(RawLayer(fragment));
    packet.craft();
    // Set after craft(), so that the bytes taken next carry 44, the number of the Fragment header,
    // whatever crafting wrote there.
    packet.getLayer<Ipv6Layer>()->setNextHeader(44);
    std::vector<uint8_t> bytes = packet.getBytes();
    return dissectIp(bytes.data(), bytes.size());
}

TEST(SkipIpv6ExtensionHeaders, DecodesTheTransportBehindAFragmentHeader) {
    PacketPtr captured = fragmentedUdp(40000, 0x1234);
    ASSERT_EQ(captured->getLayerCount(), 2u); // IPv6 and the undecoded rest
    PacketPtr rebuilt = skipIpv6ExtensionHeaders(captured);
    ASSERT_EQ(rebuilt->getLayerCount(), 3u);
    // The 44 is replaced by the first byte of the Fragment header, 17, so the rebuilt packet reads
    // as plain IPv6 with UDP.
    EXPECT_EQ(rebuilt->getLayer<Ipv6Layer>()->getNextHeader(), 17);
    EXPECT_EQ(rebuilt->getLayer<Ipv6Layer>()->getSourceIp(), SOURCE_V6);
    const UdpLayer* udp = rebuilt->getLayer<UdpLayer>();
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->getSourcePort(), 40000);
    // The checksum must survive the rebuild as captured and not be calculated anew.
    EXPECT_EQ(udp->getChecksum(), 0x1234);
    EXPECT_EQ(rebuilt->getLayer<RawLayer>()->getPayload(), counting(64));

    // Two replies that differ only behind the extension header stay different.
    PacketPtr other = skipIpv6ExtensionHeaders(fragmentedUdp(40001, 0x1234));
    EXPECT_NE(other->getLayer<UdpLayer>()->getSourcePort(), udp->getSourcePort());
}

TEST(SkipIpv6ExtensionHeaders, FailsWithoutSomethingToWalk) {
    // ADD_FAILURE() is not fatal, so the cases after a failing one still run.
    auto expectMissing = [](const PacketPtr& packet) {
        try {
            skipIpv6ExtensionHeaders(packet);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Fragmentation Header missing.");
        }
    };
    expectMissing(std::make_shared<Packet>(udpProbe(false, counting(8)))); // no IPv6
    expectMissing(std::make_shared<Packet>(udpProbe(true, {})));           // no raw layer
    Packet shortExtension = ipHeader(true);
    shortExtension.push(RawLayer(std::vector<uint8_t>{17, 0, 0, 0})); // fewer than 8 bytes
    shortExtension.getLayer<Ipv6Layer>()->setNextHeader(44);
    expectMissing(std::make_shared<Packet>(shortExtension));
    Packet nothingLeft = ipHeader(true);
    nothingLeft.push(RawLayer(std::vector<uint8_t>{17, 0, 0, 0, 0, 0, 0, 0})); // only the header
    nothingLeft.getLayer<Ipv6Layer>()->setNextHeader(44);
    expectMissing(std::make_shared<Packet>(nothingLeft));
    Packet pastTheEnd = ipHeader(true);
    // The second byte gives the length in units of eight bytes beyond the first eight: (4 + 1) * 8
    // = 40, but the layer has only 10. Next header 60, destination options, is used because a
    // Fragment header has a fixed size and no length byte.
    pastTheEnd.push(RawLayer(std::vector<uint8_t>{17, 4, 0, 0, 0, 0, 0, 0, 1, 2})); // 40-byte header
    pastTheEnd.getLayer<Ipv6Layer>()->setNextHeader(60);
    expectMissing(std::make_shared<Packet>(pastTheEnd));
    expectMissing(nullptr);
}

TEST(ResolveHost, LiteralsComeBackWithoutALookup) {
    // Starts at -1 so that the 0 expected for a literal proves the value was written.
    float elapsed = -1;
    EXPECT_EQ(resolveHost("198.18.0.1"), "198.18.0.1");
    EXPECT_EQ(resolveHost("2001:db8::1"), "2001:db8::1");
    EXPECT_EQ(resolveIpv4Host("198.18.0.1", &elapsed), "198.18.0.1");
    EXPECT_EQ(elapsed, 0.0f);
    elapsed = -1;
    EXPECT_EQ(resolveIpv6Host("2001:db8::1", &elapsed), "2001:db8::1");
    EXPECT_EQ(elapsed, 0.0f);
    EXPECT_EQ(resolveIpv4Host("localhost", &elapsed), "127.0.0.1"); // from the hosts file
    EXPECT_GE(elapsed, 0.0f);
    // The zone after the percent sign is ignored in the comparison.
    EXPECT_TRUE(sameAddress("fe80::1%eth0", "fe80::1"));
    EXPECT_FALSE(sameAddress("fe80::1%eth0", "fe80::2"));
}

TEST(DecodePacket, QuotedDatagramAndUnparsedPayloads) {
    Packet probe = tcpProbe(false, TcpLayer::ACK | TcpLayer::PSH, {}, counting(40));
    std::ostringstream os;
    // 48 bytes quote the IPv4 header, the TCP header and 8 of the 40 data bytes. The outer packet
    // is ICMP and has no ports, so DstPort = 80 can only come from decoding the quote.
    decodePacket(os, icmpErrorQuoting(probe, 48, false));
    std::string text = os.str();
    EXPECT_NE(text.find("< ICMP (8 bytes) :: Type = 11"), std::string::npos) << text;
    EXPECT_NE(text.find("Decoding RawLayer (48): \n< IP (20 bytes)"), std::string::npos) << text;
    EXPECT_NE(text.find("DstPort = 80"), std::string::npos) << text;

    os.str("");
    decodePacket(os, udpProbe(false, counting(10))); // too short for an RTP probe, and no SIP
    EXPECT_NE(os.str().find("Decoding RawLayer (10): \nCould not parse raw layer\n"), std::string::npos) << os.str();

    os.str("");
    // Unlike the UDP payload before it, echo data must not produce the parse complaint.
    decodePacket(os, echoProbe(false, counting(20)));
    EXPECT_EQ(os.str().find("Could not parse"), std::string::npos) << os.str();
}

} // namespace
} // namespace test
} // namespace vx
