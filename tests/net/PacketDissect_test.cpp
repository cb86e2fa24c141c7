// Dissection of captured frames: every link type, ICMP errors cut by the
// capture snapshot, RFC 4884 extensions with MPLS labels, and malformed input,
// which must never throw.

#include "net/packet/ByteWriter.h"
#include "support/PacketFixtures.h"

#include <gtest/gtest.h>
#include <tins/icmp.h>
#include <tins/icmp_extension.h>
#include <tins/ip.h>
#include <tins/mpls.h>

#include <functional>

namespace vx {
namespace test {
namespace {

using namespace ravlet::net::packet;

// Lists the protocol ids from the outermost layer inwards, so one vector comparison checks which
// layers were found, their order and that nothing extra follows. A packet without layers gives an
// empty vector.
std::vector<uint16_t> kinds(const Packet& packet) {
    std::vector<uint16_t> result;
    for (const auto& layer : packet.getLayers())
        result.push_back(layer->getProtocolId());
    return result;
}

// Typed like the elements of the expected layer lists. They have to stand above the tables that
// copy them, since globals in one file are initialised from top to bottom.
const uint16_t ETH = protocol::ETHERNET, SLL = protocol::SLL, SLL2 = protocol::SLL2, IPV4 = protocol::IPV4,
               IPV6 = protocol::IPV6, TCP = protocol::TCP, UDP = protocol::UDP, ICMP = protocol::ICMP,
               ICMPV6 = protocol::ICMPV6, RAW = protocol::RAW, EXT = protocol::ICMP_EXTENSION,
               OBJ = protocol::ICMP_EXTENSION_OBJECT, MPLS = protocol::ICMP_EXTENSION_MPLS, OPT = protocol::TCP_OPTION,
               MSS = protocol::TCP_OPTION_MSS, NOP = protocol::TCP_OPTION_NOP, PAD = protocol::TCP_OPTION_PAD,
               SACK_OK = protocol::TCP_OPTION_SACK_PERMITTED, TS = protocol::TCP_OPTION_TIMESTAMP,
               WS = protocol::TCP_OPTION_WINDOW_SCALE;

// Ethernet + IPv6 + ICMPv6 Packet Too Big (MTU 1280) quoting a 1500-byte TCP probe
// as far as the minimum MTU allows.
std::vector<uint8_t> packetTooBigFrame() {
    // The probe is 40 bytes of IPv6, 20 of TCP and 1440 of payload. It is serialised whole and cut
    // afterwards to 1280 - 40 - 8 = 1232 bytes, so the quoted IPv6 header still announces the
    // original length.
    Packet probe = tcpProbe(true, TcpLayer::ACK | TcpLayer::PSH, {}, counting(1440));
    std::vector<uint8_t> quote = probe.getBytes();
    quote.resize(1280 - 40 - 8);
    Packet reply;
    EthernetLayer eth;
    eth.setDestinationMac({2, 0, 0, 0, 0, 2});
    eth.setSourceMac({2, 0, 0, 0, 0, 1});
    reply.push(eth);
    Ipv6Layer ip;
    ip.setSourceIp(ROUTER_V6);
    ip.setDestinationIp(SOURCE_V6);
    reply.push(ip);
    Icmpv6Layer icmp;
    icmp.setType(Icmpv6Layer::PACKET_TOO_BIG);
    icmp.setMtu(1280);
    reply.push(icmp);
    reply.push(RawLayer(quote));
    // No length, checksum or next-header value is set by hand above, so craft() has to follow the
    // last push. The frame comes to 14 + 40 + 8 + 1232 = 1294 bytes.
    reply.craft();
    return reply.getBytes();
}

struct CutCase {
    const char* name;
    // Bytes kept from the start of the Ethernet frame.
    size_t keep;
    std::vector<uint16_t> layers;
};

// The headers end at 14, 54 and 62 bytes. Keeping 58 leaves 4 of the 8 ICMPv6 header bytes, which
// become RAW behind IPV6; keeping 62 completes that header and leaves nothing for a RAW layer. A
// header that does not fit whole is expected as raw bytes, not as a partly filled layer.
const CutCase kPtbCuts[] = {
    {"short_ethernet", 10, {RAW}},
    {"short_ipv6", 30, {ETH, RAW}},
    {"icmp_header_cut", 58, {ETH, IPV6, RAW}},
    {"icmp_header_only", 62, {ETH, IPV6, ICMPV6}},
    {"snapshot_200", 200, {ETH, IPV6, ICMPV6, RAW}},
};

class PacketTooBigCut : public ::testing::TestWithParam<CutCase> {};

// The rows either end inside a header or stop short of the payload length in the outer IPv6
// header, so they share the expectation that the packet is truncated.
TEST_P(PacketTooBigCut, KeepsEveryHeaderThatFits) {
    std::vector<uint8_t> frame = packetTooBigFrame();
    frame.resize(GetParam().keep);
    PacketPtr packet;
    ASSERT_NO_THROW(packet = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET));
    EXPECT_EQ(kinds(*packet), GetParam().layers);
    EXPECT_TRUE(packet->isTruncated());
    // Writing the layers back must give the cut bytes, so lengths and checksums have to stay as
    // captured instead of being adapted to the shorter frame.
    EXPECT_EQ(packet->getBytes(), frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, PacketTooBigCut, ::testing::ValuesIn(kPtbCuts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketTooBig, SnapshotOf200BytesYieldsTheMtuAndTheQuotedProbe) {
    std::vector<uint8_t> frame = packetTooBigFrame();
    ASSERT_EQ(frame.size(), 14u + 1280u);
    frame.resize(200);
    PacketPtr packet = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET);

    const IcmpLayer* icmp = packet->getIcmpLayer();
    ASSERT_NE(icmp, nullptr);
    EXPECT_EQ(icmp->getVersion(), 6);
    EXPECT_EQ(icmp->getType(), Icmpv6Layer::PACKET_TOO_BIG);
    EXPECT_EQ(icmp->getMtu(), 1280u);
    EXPECT_EQ(packet->getIpLayer()->getSourceIp(), ROUTER_V6);
    EXPECT_EQ(packet->getLayer<TcpLayer>(), nullptr); // the quoted header is not the packet's own

    const RawLayer* quote = packet->getLayer<RawLayer>();
    ASSERT_NE(quote, nullptr);
    EXPECT_EQ(quote->getSize(), 200u - 62u);
    // The quote stays a RawLayer in the outer packet, so reading the probe takes a second
    // dissection that starts at its IP header. The 138 bytes split into 40 of IPv6, 20 of TCP and
    // 78 of payload.
    PacketPtr quoted = dissectIp(quote->getPayload().data(), quote->getSize());
    EXPECT_EQ(kinds(*quoted), (std::vector<uint16_t>{IPV6, TCP, RAW}));
    EXPECT_TRUE(quoted->isTruncated());
    const auto* ip = quoted->getLayer<Ipv6Layer>();
    // This is the probe's original 20 + 1440 bytes. Only 98 bytes follow the quoted IPv6 header,
    // which is why the quoted packet counts as truncated.
    EXPECT_EQ(ip->getPayloadLength(), 1460);
    EXPECT_EQ(ip->getDestinationIp(), TARGET_V6);
    EXPECT_EQ(ip->getFlowLabel(), 0x4711u);
    const auto* tcp = quoted->getLayer<TcpLayer>();
    EXPECT_EQ(tcp->getSourcePort(), 40000);
    EXPECT_EQ(tcp->getDestinationPort(), 80);
    EXPECT_EQ(tcp->getSequenceNumber(), 1000u);
    EXPECT_EQ(tcp->getAcknowledgementNumber(), 2000u);
}

void expectTwoLabels(const Packet& packet) {
    // The index is tested before its cast to size_t, where a negative value would become a huge
    // index. A failed ASSERT returns from this helper only; the calling test carries on.
    long first = packet.findLayerIndex(MPLS);
    ASSERT_GE(first, 0);
    const auto* outer = static_cast<const IcmpExtensionMplsLayer*>(packet.getLayer(size_t(first)));
    // The cast proves nothing about the layer behind the first label. The null check and then the
    // id check below must both pass before any label field is read through it.
    const auto* inner = static_cast<const IcmpExtensionMplsLayer*>(packet.getLayer(size_t(first) + 1));
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->getProtocolId(), MPLS);
    EXPECT_EQ(outer->getLabel(), 16001u);
    // In an MPLS stack the last entry carries the bottom-of-stack bit, so 0 followed by 1 also
    // confirms the order of the two labels.
    EXPECT_EQ(outer->getBottomOfStack(), 0);
    EXPECT_EQ(inner->getLabel(), 16002u);
    EXPECT_EQ(inner->getExperimental(), 5);
    EXPECT_EQ(inner->getBottomOfStack(), 1);
    EXPECT_EQ(inner->getTtl(), 1);
}

TEST(IcmpExtensions, TimeExceededWithTwoMplsLabels) {
    // Both families run because the length field counts different units: 32 words of 4 bytes in
    // ICMP and 16 words of 8 bytes in ICMPv6 both describe a 128-byte quote.
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "ICMPv6" : "ICMP");
        Packet crafted = timeExceededWithLabels(ipv6);
        const IcmpLayer* icmp = crafted.getIcmpLayer();
        EXPECT_EQ(size_t(icmp->getLength()) * icmp->getLengthUnit(), 128u);
        // The object length includes its own header: 4 bytes plus two label entries of 4 bytes
        // each.
        EXPECT_EQ(crafted.getLayer<IcmpExtensionObjectLayer>()->getLength(), 12);

        std::vector<uint8_t> bytes = crafted.getBytes();
        PacketPtr packet = dissectIp(bytes.data(), bytes.size());
        EXPECT_EQ(kinds(*packet),
                  (std::vector<uint16_t>{ipv6 ? IPV6 : IPV4, ipv6 ? ICMPV6 : ICMP, RAW, EXT, OBJ, MPLS, MPLS}));
        EXPECT_FALSE(packet->isTruncated());
        EXPECT_EQ(packet->getBytes(), bytes);
        EXPECT_EQ(packet->getLayer<RawLayer>()->getSize(), 128u);
        expectTwoLabels(*packet);
    }
}

TEST(IcmpExtensions, LibtinsReadsTheSameLabels) {
    // Reading the bytes with a second parser finds mistakes that the project's own writer and
    // reader would share, which a round trip cannot show.
    std::vector<uint8_t> bytes = timeExceededWithLabels(false).getBytes();
    Tins::IP ip(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const Tins::ICMP& icmp = ip.rfind_pdu<Tins::ICMP>();
    ASSERT_TRUE(icmp.has_extensions());
    // The extension starts behind the IPv4 header, the ICMP header and the quote. Its 16 bytes are
    // a 4-byte extension header, a 4-byte object header and 8 bytes of labels.
    EXPECT_TRUE(icmp.extensions().validate_extensions(bytes.data() + 20 + 8 + 128, 16));
    const auto& objects = icmp.extensions().extensions();
    ASSERT_EQ(objects.size(), 1u);
    const Tins::ICMPExtension& object = objects.front();
    EXPECT_EQ(object.extension_class(), 1);
    // libtins leaves the object header out of the payload, so these 8 bytes are the two label
    // entries, at offsets 0 and 4.
    ASSERT_EQ(object.payload().size(), 8u);
    Tins::MPLS outer(object.payload().data(), 4);
    Tins::MPLS inner(object.payload().data() + 4, 4);
    EXPECT_EQ(uint32_t(outer.label()), 16001u);
    EXPECT_EQ(uint32_t(inner.label()), 16002u);
    EXPECT_EQ(uint32_t(inner.bottom_of_stack()), 1u);
}

TEST(IcmpExtensions, LegacyPlacementWithoutLengthNeedsAValidChecksum) {
    // Older routers leave the length at 0 and put the extension after 128 bytes.
    std::vector<uint8_t> bytes = timeExceededWithLabels(false).getBytes();
    // Offset of the ICMP header behind an IPv4 header without options. Within it, bytes 2 and 3
    // are the checksum and byte 5 is the RFC 4884 length.
    const size_t icmp = 20;
    bytes[icmp + 5] = 0;
    // The checksum field has to be zero while the message is summed. Clearing the length changed
    // the message, so the old sum no longer fits.
    bytes[icmp + 2] = bytes[icmp + 3] = 0;
    uint16_t sum = checksumFinish(checksumAdd(0, &bytes[icmp], bytes.size() - icmp));
    bytes[icmp + 2] = uint8_t(sum >> 8);
    bytes[icmp + 3] = uint8_t(sum);
    PacketPtr packet = dissectIp(bytes.data(), bytes.size());
    EXPECT_EQ(kinds(*packet), (std::vector<uint16_t>{IPV4, ICMP, RAW, EXT, OBJ, MPLS, MPLS}));
    expectTwoLabels(*packet);

    // The same bytes with a broken extension checksum are all quote.
    bytes[icmp + 8 + 128 + 3] ^= 0xff;
    // With no length to go by, the checksum alone decides whether an extension is there. The RAW
    // layer now covers 128 + 16 = 144 bytes.
    packet = dissectIp(bytes.data(), bytes.size());
    EXPECT_EQ(kinds(*packet), (std::vector<uint16_t>{IPV4, ICMP, RAW}));
}

// One UDP probe behind each link-layer header.
struct LinkCase {
    const char* name;
    // Passed to dissectFrame as the starting point; the frame bytes themselves do not say which
    // link layer they begin with.
    int linkType;
    std::vector<uint8_t> header; // in front of the IP bytes
    bool ipv6;
    std::vector<uint16_t> layers;
};

// The 16 bytes are packet type, device type, address length, an address field of 8 bytes of which
// 6 are used, and the protocol at the very end.
std::vector<uint8_t> sllHeader() {
    // outgoing, Ethernet, 6-byte address, IPv4
    return {0, 4, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
}

// Here the protocol comes first and the header takes 20 bytes. The packet type and the address
// length are single bytes, unlike the 2-byte fields of the older header.
std::vector<uint8_t> sll2Header() {
    // IPv6, interface 3, Ethernet, incoming to us, 6-byte address
    return {0x86, 0xdd, 0, 0, 0, 0, 0, 3, 0, 1, 0, 6, 2, 0, 0, 0, 0, 9, 0, 0};
}

// An empty header means that the link type starts directly with IP. Rows ending in a lone RAW, or
// in RAW right behind ETH, pair IP bytes with a header or link type that does not announce them:
// the payload must not be guessed from its first byte there.
const LinkCase kLinks[] = {
    {"ethernet_v4", linktype::ETHERNET, {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00}, false, {ETH, IPV4, UDP, RAW}},
    {"ethernet_arp", linktype::ETHERNET, {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x06}, false, {ETH, RAW}},
    {"sll_v4", linktype::LINUX_SLL, sllHeader(), false, {SLL, IPV4, UDP, RAW}},
    {"sll2_v6", linktype::LINUX_SLL2, sll2Header(), true, {SLL2, IPV6, UDP, RAW}},
    {"raw_v4", linktype::RAW, {}, false, {IPV4, UDP, RAW}},
    {"raw_v6", linktype::RAW, {}, true, {IPV6, UDP, RAW}},
    {"raw_file_v6", linktype::RAW_FILE, {}, true, {IPV6, UDP, RAW}},
    {"raw_openbsd_v4", linktype::RAW_OPENBSD, {}, false, {IPV4, UDP, RAW}},
    {"ipv4", linktype::IPV4, {}, false, {IPV4, UDP, RAW}},
    {"ipv6", linktype::IPV6, {}, true, {IPV6, UDP, RAW}},
    {"ipv6_link_type_with_v4_bytes", linktype::IPV6, {}, false, {RAW}},
    {"unknown_link_type", 147, {}, false, {RAW}},
};

class LinkTypes : public ::testing::TestWithParam<LinkCase> {};

// The probe is appended to the row's header unchanged, so the frame is complete and must come back
// byte for byte without being marked truncated.
TEST_P(LinkTypes, DissectsTheHeaderAndWhatFollows) {
    const LinkCase& c = GetParam();
    std::vector<uint8_t> frame = c.header;
    std::vector<uint8_t> ip = udpProbe(c.ipv6, counting(20)).getBytes();
    frame.insert(frame.end(), ip.begin(), ip.end());
    PacketPtr packet = dissectFrame(frame.data(), frame.size(), c.linkType);
    EXPECT_EQ(kinds(*packet), c.layers);
    EXPECT_FALSE(packet->isTruncated());
    EXPECT_EQ(packet->getBytes(), frame);
    // Rows whose payload stays raw have no UDP layer, so the port is checked just where one was
    // decoded.
    if (const UdpLayer* udp = packet->getLayer<UdpLayer>()) {
        EXPECT_EQ(udp->getDestinationPort(), 5060);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, LinkTypes, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkTypes, CookedHeadersKeepTheirFields) {
    // The protocol field in each cooked header is fixed, so the probe's family has to match it:
    // IPv4 behind this one, IPv6 behind the SLL2 header further down.
    std::vector<uint8_t> frame = sllHeader();
    std::vector<uint8_t> ip = udpProbe(false, {}).getBytes();
    frame.insert(frame.end(), ip.begin(), ip.end());
    PacketPtr packet = dissectFrame(frame.data(), frame.size(), linktype::LINUX_SLL);
    const SllLayer* sll = packet->getLayer<SllLayer>();
    ASSERT_NE(sll, nullptr);
    EXPECT_EQ(sll->getPacketType(), SllLayer::OUTGOING);
    EXPECT_EQ(sll->getAddress()[0], 2);
    EXPECT_EQ(sll->getAddress()[5], 1);

    frame = sll2Header();
    ip = udpProbe(true, {}).getBytes();
    frame.insert(frame.end(), ip.begin(), ip.end());
    packet = dissectFrame(frame.data(), frame.size(), linktype::LINUX_SLL2);
    const Sll2Layer* sll2 = packet->getLayer<Sll2Layer>();
    ASSERT_NE(sll2, nullptr);
    EXPECT_EQ(sll2->getInterfaceIndex(), 3u);
    EXPECT_EQ(sll2->getAddress()[5], 9);
}

TEST(LinkTypes, EthernetPaddingIsNotPayload) {
    // A bare ACK is 40 bytes of IP: the minimum Ethernet frame adds 6 more.
    std::vector<uint8_t> ip = tcpProbe(false, TcpLayer::ACK, {}, {}).getBytes();
    std::vector<uint8_t> frame = ethernetFrame(ip, false);
    // 14 + 40 = 54 bytes grow to 60 with zeros. The IPv4 total length of 40 marks the end of the
    // packet, so the zeros must neither become a RAW layer nor count as truncation.
    frame.resize(60, 0);
    PacketPtr packet = dissectFrame(frame.data(), frame.size(), linktype::ETHERNET);
    EXPECT_EQ(kinds(*packet), (std::vector<uint16_t>{ETH, IPV4, TCP}));
    EXPECT_FALSE(packet->isTruncated());
}

TEST(TcpOptions, CapturedSynAckOptionsBecomeLayersInOrder) {
    // MSS 1460, SACK permitted, time stamp, NOP, window scale 7: a Linux SYN-ACK.
    const TcpOptionMss mss(1460);
    const TcpOptionSackPermitted sackOk;
    // The second value is the echo reply, checked below as 22. The options take 4 + 2 + 10 + 1 + 3
    // = 20 bytes, a multiple of 4, so no padding layer is expected behind the window scale.
    const TcpOptionTimestamp ts(11, 22);
    const TcpOptionNop nop;
    const TcpOptionWindowScale ws(7);
    std::vector<uint8_t> bytes =
        tcpProbe(false, TcpLayer::SYN | TcpLayer::ACK, {&mss, &sackOk, &ts, &nop, &ws}, {}).getBytes();
    PacketPtr packet = dissectIp(bytes.data(), bytes.size());
    EXPECT_EQ(kinds(*packet), (std::vector<uint16_t>{IPV4, TCP, MSS, SACK_OK, TS, NOP, WS}));
    EXPECT_EQ(packet->getLayer<TcpOptionTimestamp>()->getEchoReply(), 22u);
    EXPECT_EQ(packet->getLayer<TcpOptionWindowScale>()->getShift(), 7);
    EXPECT_EQ(packet->getBytes(), bytes);

    // Two blocks make an 18-byte option; the two NOPs in front bring it to 20.
    const TcpOptionSack sack({{100, 200}, {300, 400}});
    bytes = tcpProbe(false, TcpLayer::ACK, {&nop, &nop, &sack}, {}).getBytes();
    packet = dissectIp(bytes.data(), bytes.size());
    const TcpOptionSack* blocks = packet->getLayer<TcpOptionSack>();
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(blocks->getBlocks(), sack.getBlocks());
}

// Malformed input: each row patches a well-formed packet.
struct MalformedCase {
    const char* name;
    // A function rather than finished bytes, so the packet is built when the test runs and not
    // while the table is initialised.
    std::function<std::vector<uint8_t>()> bytes;
    std::vector<uint16_t> layers;
    bool truncated;
};

// Edits are applied before the cut, so an offset may lie beyond keep. A bad offset throws through
// at(). A keep of 0 means no cut, so this helper cannot shorten a packet to nothing. Checksums are
// left as they were.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, std::initializer_list<std::pair<size_t, uint8_t>> edits,
                             size_t keep = 0) {
    for (const auto& edit : edits)
        bytes.at(edit.first) = edit.second;
    if (keep)
        bytes.resize(keep);
    return bytes;
}

// Puts raw option bytes behind a bare TCP header, which allows options that the typed classes
// would not produce. The size must be a multiple of 4, as the data offset counts 4-byte words: 8
// option bytes give 5 + 2 = 7.
std::vector<uint8_t> tcpWithOptionBytes(const std::vector<uint8_t>& options) {
    Packet packet = tcpProbe(false, TcpLayer::SYN, {}, {});
    packet.getLayer<TcpLayer>()->setDataOffset(uint8_t(5 + options.size() / 4));
    std::vector<uint8_t> bytes = packet.getBytes();
    bytes.insert(bytes.end(), options.begin(), options.end());
    // Only the low byte is written, which is enough while the packet stays below 256 bytes, for
    // example 40 + 8 = 48.
    bytes[3] = uint8_t(bytes.size()); // IPv4 total length
    return bytes;
}

// 20 + 8 + 12 = 40 bytes; the IPv6 variant has 60.
std::vector<uint8_t> udp4() { return udpProbe(false, counting(12)).getBytes(); }
std::vector<uint8_t> udp6() { return udpProbe(true, counting(12)).getBytes(); }
std::vector<uint8_t> labels() { return timeExceededWithLabels(false).getBytes(); }
// The object header follows at EXT_AT + 4, its length in the first two bytes, and the labels start
// at EXT_AT + 8.
const size_t EXT_AT = 20 + 8 + 128; // extension header in labels()

const MalformedCase kMalformed[] = {
    {"empty", [] { return std::vector<uint8_t>(); }, {}, false},
    {"one_byte", [] { return std::vector<uint8_t>{0x45}; }, {RAW}, true},
    {"version_5",
     [] {
         return patched(udp4(), {{0, 0x55}});
     },
     {RAW},
     false},
    {"ihl_4",
     [] {
         // A header length of 4 words is 16 bytes, below the IPv4 minimum of 20.
         return patched(udp4(), {{0, 0x44}});
     },
     {RAW},
     false},
    {"ihl_15_short",
     [] {
         // 15 words announce a 60-byte header, but there are 40 bytes. Unlike the row above, the
         // length is legal and bytes are lacking, so this one is truncated.
         return patched(udp4(), {{0, 0x4f}}, 40);
     },
     {RAW},
     true},
    {"total_length_below_header",
     [] {
         return patched(udp4(), {{2, 0}, {3, 10}});
     },
     {IPV4, UDP, RAW},
     false},
    {"total_length_beyond_bytes",
     [] {
         // Changes the high byte alone: the total length goes from 40 to 0x0528 = 1320.
         return patched(udp4(), {{2, 0x05}});
     },
     {IPV4, UDP, RAW},
     true},
    {"later_fragment",
     [] {
         // The fragment offset 0xb9 = 185 stands for 185 * 8 = 1480 bytes. What follows is the
         // middle of a datagram, so it must not be read as a UDP header.
         return patched(udp4(), {{6, 0x00}, {7, 0xb9}});
     },
     {IPV4, RAW},
     false},
    {"udp_cut", [] { return patched(udp4(), {}, 24); }, {IPV4, RAW}, true},
    {"tcp_data_offset_2",
     [] {
         // Byte 32 is byte 12 of the TCP header, with the data offset in its upper half. Two words
         // are less than the fixed 20 bytes, so the header is kept and no options are read.
         return patched(tcpWithOptionBytes({}), {{32, 0x20}});
     },
     {IPV4, TCP},
     false},
    {"tcp_data_offset_15_short",
     [] {
         // 60 bytes of header are announced and 24 exist. The four NOP bytes are then left raw
         // instead of being read as options.
         return patched(tcpWithOptionBytes({1, 1, 1, 1}), {{32, 0xf0}});
     },
     {IPV4, TCP, RAW},
     true},
    {"tcp_option_length_0",
     [] {
         // A length of 0 would not move past the option, so the rest of the option area becomes
         // one generic option.
         return tcpWithOptionBytes({2, 0, 5, 180});
     },
     {IPV4, TCP, OPT},
     false},
    {"tcp_option_length_beyond",
     [] {
         // After the NOP, three bytes are left for an option that claims 40. This does not count
         // as truncation, because the IP packet itself is complete.
         return tcpWithOptionBytes({1, 8, 40, 0});
     },
     {IPV4, TCP, NOP, OPT},
     false},
    {"tcp_mss_length_6",
     [] {
         // An MSS option has length 4. With 6 it is kept as a generic option of that size, and
         // reading resumes behind it with the NOP and the zero byte.
         return tcpWithOptionBytes({2, 6, 5, 180, 0, 0, 1, 0});
     },
     {IPV4, TCP, OPT, NOP, PAD},
     false},
    {"tcp_sack_length_6",
     [] {
         // Six bytes leave 4 for SACK blocks, which need 8 each, so the option stays generic.
         return tcpWithOptionBytes({5, 6, 0, 0, 0, 1, 1, 1});
     },
     {IPV4, TCP, OPT, NOP, NOP},
     false},
    {"tcp_lone_kind_byte",
     [] {
         // Kind 5 needs a length byte, but the option area ends here. The single leftover byte is
         // expected as padding.
         return tcpWithOptionBytes({1, 1, 1, 5});
     },
     {IPV4, TCP, NOP, NOP, NOP, PAD},
     false},
    {"ipv6_payload_beyond_bytes",
     [] {
         return patched(udp6(), {{4, 0x10}});
     },
     {IPV6, UDP, RAW},
     true},
    {"ipv6_header_cut", [] { return patched(udp6(), {}, 39); }, {RAW}, true},
    {"ipv6_fragment_header",
     [] {
         // 44 announces a fragment header, and everything behind the fixed IPv6 header stays raw.
         return patched(udp6(), {{6, 44}});
     },
     {IPV6, RAW},
     false},
    {"icmp_length_beyond_bytes",
     [] {
         // Byte 25 is the ICMP length: 200 * 4 = 800 bytes of quote, while 144 follow the header.
         return patched(labels(), {{25, 200}});
     },
     {IPV4, ICMP, RAW},
     true},
    {"extension_object_length_0",
     [] {
         // An object shorter than its own 4-byte header ends the object list, and the 8 label
         // bytes become RAW. The extension checksum no longer fits after this edit, yet EXT is
         // expected: the nonzero ICMP length already says where the extension is.
         return patched(labels(), {{EXT_AT + 4, 0}, {EXT_AT + 5, 0}});
     },
     {IPV4, ICMP, RAW, EXT, OBJ, RAW},
     false},
    {"extension_object_length_huge",
     [] {
         // The length becomes 0x100c = 4108. Labels are read as far as bytes exist, and the excess
         // shows as truncation.
         return patched(labels(), {{EXT_AT + 4, 0x10}});
     },
     {IPV4, ICMP, RAW, EXT, OBJ, MPLS, MPLS},
     true},
    {"extension_object_length_2_entries_and_half",
     [] {
         // 10 bytes are the object header, one whole label and 2 bytes of the next, which end up
         // in the last RAW.
         return patched(labels(), {{EXT_AT + 5, 10}}, EXT_AT + 14);
     },
     {IPV4, ICMP, RAW, EXT, OBJ, MPLS, RAW},
     true},
    {"extension_header_only", [] { return patched(labels(), {}, EXT_AT + 6); }, {IPV4, ICMP, RAW, EXT, RAW}, true},
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, DissectsWithoutThrowingAndKeepsTheBytes) {
    const MalformedCase& c = GetParam();
    std::vector<uint8_t> bytes = c.bytes();
    PacketPtr packet;
    // The first row passes an empty vector, whose data() may be null, so a size of 0 has to be
    // enough for the decoder to read nothing.
    ASSERT_NO_THROW(packet = dissectIp(bytes.data(), bytes.size()));
    EXPECT_EQ(kinds(*packet), c.layers);
    EXPECT_EQ(packet->isTruncated(), c.truncated);
    // Recognises the total_length_below_header row by its bytes, a total length of exactly 10. The
    // size test has to come before the two index accesses.
    if (c.layers.size() > 1 && c.layers[0] == IPV4 && bytes.size() > 3 && bytes[2] == 0 && bytes[3] == 10)
        return; // a total length below the header size cannot bound anything
    EXPECT_EQ(packet->getBytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Malformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Malformed, EveryPrefixOfAReferenceFrameDissectsToItsOwnBytes) {
    const TcpOptionMss mss(1460);
    const TcpOptionTimestamp ts(1, 0);
    const TcpOptionNop nop;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames = {
        {linktype::ETHERNET,
         ethernetFrame(tcpProbe(false, TcpLayer::SYN, {&mss, &ts, &nop, &nop}, counting(5)).getBytes(), false)},
        {linktype::ETHERNET, packetTooBigFrame()},
        {linktype::RAW, timeExceededWithLabels(true).getBytes()},
        {linktype::LINUX_SLL2,
         [] {
             // The lambda is called on the spot, as the bytes have to be joined inside the
             // initialiser. The echo probe is IPv6 to match the header's protocol field.
             std::vector<uint8_t> f = sll2Header();
             std::vector<uint8_t> ip = echoProbe(true, counting(30)).getBytes();
             f.insert(f.end(), ip.begin(), ip.end());
             return f;
         }()},
    };
    for (const auto& frame : frames) {
        // Starts at no bytes and includes the full frame, so each header boundary and each
        // position inside a header is tried.
        for (size_t keep = 0; keep <= frame.second.size(); ++keep) {
            // A copy of exactly keep bytes: reading past the prefix leaves the vector instead of
            // quietly hitting the rest of the frame.
            std::vector<uint8_t> prefix(frame.second.begin(), frame.second.begin() + long(keep));
            Packet packet;
            ASSERT_NO_THROW(packet.decodeFrame(prefix.data(), prefix.size(), frame.first)) << keep;
            ASSERT_EQ(packet.getBytes(), prefix) << "link type " << frame.first << ", " << keep << " bytes";
        }
    }
}

} // namespace
} // namespace test
} // namespace vx
