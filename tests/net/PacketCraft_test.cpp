// Crafted probes checked against libtins: it parses our bytes and serialises
// them again with its own lengths and checksums; equal bytes prove ours.

#include "net/packet/ByteWriter.h"
#include "support/PacketFixtures.h"

#include <gtest/gtest.h>
#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

namespace vx {
namespace test {
namespace {

using namespace ravlet::net::packet;

// The flag must fit the bytes, since each libtins class parses only the header of its own IP
// version.
std::vector<uint8_t> tinsReserialised(const std::vector<uint8_t>& bytes, bool ipv6) {
    if (ipv6) {
        Tins::IPv6 ip(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return ip.serialize();
    }
    Tins::IP ip(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return ip.serialize();
}

// These options live at namespace scope because the lambdas in kProbes capture nothing and pass on
// their addresses; they must still exist when the tests run.
const TcpOptionMss kMss(1460);
const TcpOptionTimestamp kTimestamp(0x01020304, 0);
const TcpOptionNop kNop;
const TcpOptionSackPermitted kSackPermitted;
const TcpOptionWindowScale kWindowScale(7);

struct ProbeCase {
    const char* name;
    // Builds the probe for either IP version, so one row gives two tests.
    std::function<Packet(bool ipv6)> make;
    // ICMP stands for both versions here; the test replaces it with ICMPV6 for IPv6.
    std::vector<uint16_t> layers; // kinds after the IP layer
};

const ProbeCase kProbes[] = {
    {"syn_mss",
     [](bool v6) { return tcpProbe(v6, TcpLayer::SYN, {&kMss}, {}); },
     {protocol::TCP, protocol::TCP_OPTION_MSS}},
    {"syn_mss_timestamp",
     [](bool v6) {
         // 4 + 10 + 1 + 1 = 16 option bytes, already a multiple of four, so no padding layer is
         // expected.
         return tcpProbe(v6, TcpLayer::SYN, {&kMss, &kTimestamp, &kNop, &kNop}, {});
     },
     {protocol::TCP, protocol::TCP_OPTION_MSS, protocol::TCP_OPTION_TIMESTAMP, protocol::TCP_OPTION_NOP,
      protocol::TCP_OPTION_NOP}},
    // Seven option bytes: crafting pads them to eight.
    {"syn_unpadded_options",
     [](bool v6) {
         return tcpProbe(v6, TcpLayer::SYN, {&kMss, &kWindowScale}, {});
     },
     {protocol::TCP, protocol::TCP_OPTION_MSS, protocol::TCP_OPTION_WINDOW_SCALE, protocol::TCP_OPTION_PAD}},
    {"syn_sack_permitted",
     [](bool v6) {
         return tcpProbe(v6, TcpLayer::SYN, {&kMss, &kNop, &kNop, &kSackPermitted}, {});
     },
     {protocol::TCP, protocol::TCP_OPTION_MSS, protocol::TCP_OPTION_NOP, protocol::TCP_OPTION_NOP,
      protocol::TCP_OPTION_SACK_PERMITTED}},
    {"tcp_data",
     [](bool v6) { return tcpProbe(v6, TcpLayer::ACK | TcpLayer::PSH, {}, counting(1001)); },
     {protocol::TCP, protocol::RAW}},
    {"tcp_data_nop",
     [](bool v6) { return tcpProbe(v6, TcpLayer::ACK | TcpLayer::PSH, {&kNop}, counting(3)); },
     {protocol::TCP, protocol::TCP_OPTION_NOP, protocol::TCP_OPTION_PAD, protocol::RAW}},
    {"udp_empty", [](bool v6) { return udpProbe(v6, {}); }, {protocol::UDP}},
    {"udp_odd_payload", [](bool v6) { return udpProbe(v6, counting(173)); }, {protocol::UDP, protocol::RAW}},
    {"echo", [](bool v6) { return echoProbe(v6, counting(56)); }, {protocol::ICMP, protocol::RAW}},
    {"echo_empty", [](bool v6) { return echoProbe(v6, {}); }, {protocol::ICMP}},
};

// Holds no state of its own; the parameter is a row of kProbes and a flag that is true for IPv6.
class CraftedProbe : public ::testing::TestWithParam<std::tuple<ProbeCase, bool>> {};

TEST_P(CraftedProbe, LibtinsReserialisesTheSameBytes) {
    const ProbeCase& probe = std::get<0>(GetParam());
    const bool ipv6 = std::get<1>(GetParam());
    Packet packet = probe.make(ipv6);
    std::vector<uint8_t> bytes = packet.getBytes();

    EXPECT_EQ(tinsReserialised(bytes, ipv6), bytes);

    // Our own dissection gives back the layers we pushed and the same bytes.
    PacketPtr parsed = dissectIp(bytes.data(), bytes.size());
    EXPECT_FALSE(parsed->isTruncated());
    EXPECT_EQ(parsed->getBytes(), bytes);
    // The extra layer is the IP header. A mismatch must stop the test, because the loop below uses
    // these indexes.
    ASSERT_EQ(parsed->getLayerCount(), probe.layers.size() + 1);
    EXPECT_EQ(parsed->getLayer(0)->getProtocolId(), ipv6 ? protocol::IPV6 : protocol::IPV4);
    for (size_t i = 0; i < probe.layers.size(); ++i) {
        uint16_t expected = probe.layers[i];
        if (expected == protocol::ICMP && ipv6)
            expected = protocol::ICMPV6;
        EXPECT_EQ(parsed->getLayer(i + 1)->getProtocolId(), expected) << "layer " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, CraftedProbe, ::testing::Combine(::testing::ValuesIn(kProbes), ::testing::Bool()),
                         [](const auto& info) {
                             // Makes names such as syn_mss_v4. GoogleTest wants them unique and
                             // made of letters, digits and underscores, which binds the names in
                             // kProbes too.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_v6" : "_v4");
                         });

TEST(CraftedProbe, FieldsReadBackUnderLibtins) {
    Packet syn = tcpProbe(false, TcpLayer::SYN, {&kMss, &kTimestamp, &kNop, &kNop}, {});
    std::vector<uint8_t> bytes = syn.getBytes();
    Tins::IP ip(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The IPv4 header, the TCP header and 16 option bytes make 56.
    EXPECT_EQ(ip.tot_len(), 20 + 20 + 16);
    EXPECT_EQ(ip.flags(), Tins::IP::DONT_FRAGMENT);
    EXPECT_EQ(ip.id(), 0x4711);
    EXPECT_EQ(ip.src_addr().to_string(), SOURCE_V4);
    const Tins::TCP& tcp = ip.rfind_pdu<Tins::TCP>();
    // Counted in 32-bit words: (20 + 16) / 4 = 9.
    EXPECT_EQ(tcp.data_offset(), 9);
    EXPECT_EQ(tcp.mss(), 1460);
    EXPECT_EQ(tcp.timestamp().first, 0x01020304u);
    EXPECT_EQ(tcp.seq(), 1000u);
    EXPECT_EQ(tcp.ack_seq(), 0u);

    Packet echo = echoProbe(true, counting(8));
    bytes = echo.getBytes();
    Tins::IPv6 ip6(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // 8 bytes of ICMPv6 header and 8 of data; the IPv6 header itself is not counted.
    EXPECT_EQ(ip6.payload_length(), 16);
    EXPECT_EQ(ip6.flow_label(), 0x4711u);
    const Tins::ICMPv6& icmp = ip6.rfind_pdu<Tins::ICMPv6>();
    EXPECT_EQ(icmp.type(), Tins::ICMPv6::ECHO_REQUEST);
    EXPECT_EQ(icmp.identifier(), 0x1234);
    EXPECT_EQ(icmp.sequence(), 7);
}

TEST(PacketOperations, OffsetsCopiesAndRemoval) {
    Packet packet = tcpProbe(false, TcpLayer::SYN, {&kMss}, counting(10));
    ASSERT_EQ(packet.getLayerCount(), 4u);
    EXPECT_EQ(packet.getOffset(0), 0u);
    EXPECT_EQ(packet.getOffset(1), 20u);
    // 20 bytes of IPv4, 20 of TCP and 4 of the MSS option, which is a layer of its own.
    EXPECT_EQ(packet.getOffset(3), 44u);
    EXPECT_EQ(packet.findLayerIndex(protocol::RAW), 3);
    EXPECT_EQ(packet.findLayerIndex(protocol::UDP), -1);
    EXPECT_EQ(packet.getLayer<TcpOptionMss>()->getMss(), 1460);
    EXPECT_EQ(packet.getIpLayer()->getDestinationIp(), TARGET_V4);
    EXPECT_EQ(packet.getIcmpLayer(), nullptr);

    Packet copy = packet;
    // A copied packet owns its layers, so the original must keep port 80.
    copy.getLayer<TcpLayer>()->setDestinationPort(443);
    EXPECT_EQ(packet.getLayer<TcpLayer>()->getDestinationPort(), 80);

    // A copied layer is independent of its packet.
    LayerPtr tcpCopy = packet.getLayer<TcpLayer>()->clone();
    static_cast<TcpLayer&>(*tcpCopy).setSourcePort(1);
    EXPECT_EQ(packet.getLayer<TcpLayer>()->getSourcePort(), 40000);

    // Layers go from the end: the payload and the MSS option are removed, IPv4 and TCP stay.
    // Asking for five of the remaining two then empties the packet instead of failing.
    copy.popLayers(2);
    EXPECT_EQ(copy.getLayerCount(), 2u);
    copy.popLayers(5);
    EXPECT_TRUE(copy.empty());
}

TEST(PacketOperations, PrintsEveryLayerWithItsFields) {
    Packet packet = tcpProbe(true, TcpLayer::SYN, {&kMss}, {});
    std::ostringstream os;
    os << packet;
    const std::string text = os.str();
    EXPECT_NE(text.find("< IPv6 (40 bytes) :: Version = 6"), std::string::npos) << text;
    EXPECT_NE(text.find("SourceIP = 2001:db8:1::2"), std::string::npos) << text;
    EXPECT_NE(text.find("DstPort = 80"), std::string::npos) << text;
    EXPECT_NE(text.find("Flags = ( S )"), std::string::npos) << text;
    EXPECT_NE(text.find("MaxSegSize = 1460"), std::string::npos) << text;
    // One line each for IPv6, TCP and the MSS option.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(PacketOperations, AddressSettersRejectWhatIsNotALiteral) {
    Ipv4Layer v4;
    // Each setter takes only a literal of its own IP version and looks up no names.
    EXPECT_THROW(v4.setSourceIp("2001:db8::1"), std::invalid_argument);
    EXPECT_THROW(v4.setDestinationIp("example"), std::invalid_argument);
    Ipv6Layer v6;
    v6.setDestinationIp("fe80::1%eth0"); // the scope does not go on the wire
    EXPECT_EQ(v6.getDestinationIp(), "fe80::1");
    EXPECT_EQ(makeIpLayer("198.18.0.1")->getVersion(), 4);
    EXPECT_EQ(makeIpLayer("2001:db8::1")->getVersion(), 6);
    EXPECT_THROW(makeIpLayer(""), std::invalid_argument);
}

// Layers live inside the packet while they fit; the rest are allocated one by
// one. Either way copies, moves and removals keep every layer whole.
TEST(PacketOperations, LayersBeyondThePacketsOwnStorage) {
    // A time exceeded with 40 MPLS entries: more layers and layer bytes than
    // a packet holds inside.
    auto build = [] {
        Packet packet;
        Ipv4Layer ip;
        ip.setSourceIp("198.18.0.1");
        ip.setDestinationIp(SOURCE_V4);
        packet.push(ip);
        Icmpv4Layer icmp;
        icmp.setType(Icmpv4Layer::TIME_EXCEEDED);
        packet.push(icmp);
        // RFC 4884 wants the quoted datagram to fill at least 128 bytes in front of an extension
        // structure.
        packet.push(RawLayer(std::vector<uint8_t>(128, 0x45)));
        packet.push(IcmpExtensionLayer());
        packet.push(IcmpExtensionObjectLayer(IcmpExtensionObjectLayer::CLASS_MPLS,
                                             IcmpExtensionObjectLayer::CTYPE_MPLS_INCOMING));
        // The third argument is true only for label 39, the last entry, as the bottom of an MPLS
        // stack has to be marked.
        for (uint32_t label = 0; label < 40; ++label)
            packet.pushLayer(LayerPtr(new IcmpExtensionMplsLayer(label, 0, label == 39, 1)));
        packet.push(RawLayer(std::vector<uint8_t>(3, 0x99)));
        packet.craft();
        return packet;
    };
    Packet packet = build();
    const std::vector<uint8_t> bytes = packet.getBytes();
    // Five layers up to the extension object, 40 MPLS entries and the trailing raw bytes. The
    // entries sit at 5 to 44, so the last of them has label 39.
    ASSERT_EQ(packet.getLayerCount(), 46u);
    EXPECT_EQ(static_cast<const IcmpExtensionMplsLayer*>(packet.getLayer(44))->getLabel(), 39u);
    EXPECT_EQ(dissectIp(bytes.data(), bytes.size())->getBytes(), bytes);

    Packet copy = packet;
    EXPECT_EQ(copy.getBytes(), bytes);
    Packet moved = std::move(copy);
    // Reading the moved-from packet is deliberate: it must be empty and still usable, as the
    // assignment below fills it again.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.getBytes(), bytes);
    copy = moved;
    EXPECT_EQ(copy.getBytes(), bytes);

    // Removing and adding again reuses the room; the bytes come out the same.
    moved.popLayers(20);
    EXPECT_EQ(moved.getLayerCount(), 26u);
    Packet again = build();
    // Puts back clones of layers 26 to 45, the twenty just removed. Clones keep their crafted
    // fields, so the bytes agree without another craft().
    for (size_t i = 26; i < 46; ++i)
        moved.pushLayer(again.getLayer(i)->clone());
    EXPECT_EQ(moved.getBytes(), bytes);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    moved = std::move(again);
    EXPECT_EQ(moved.getBytes(), bytes);
}

TEST(PacketOperations, ChecksumSumsAreTheWordByWordSum) {
    // The sum runs eight bytes at a time; it must come out as RFC 1071's sum
    // of 16-bit words for every length, start value and content.
    auto wordByWord = [](uint32_t sum, const uint8_t* data, size_t n) {
        // 64 bits leave room for the carries even with a start of 0xffffffff, so folding can wait
        // until the end.
        uint64_t s = sum;
        // An odd last byte counts as the upper half of a word with zero below it: a lone 0x12 adds
        // 0x1200.
        for (size_t i = 0; i < n; i += 2)
            s += (uint32_t(data[i]) << 8) | (i + 1 < n ? data[i + 1] : 0);
        // Has to loop, since folding can carry again: 0x1ffff gives 0x10000 and then 1.
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        return static_cast<uint16_t>(~s & 0xffff);
    };
    // 67 is 8 * 8 + 3, so the lengths 0 to 67 reach every remainder from 0 to 7 behind whole
    // eight-byte blocks.
    std::vector<uint8_t> data(67);
    uint32_t seed = 7;
    // -1 selects pseudo-random bytes. They come from a fixed seed, so a failure repeats with the
    // same data.
    for (const int fill : {0x00, 0xff, -1}) {
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(fill >= 0 ? fill : (seed = seed * 1103515245 + 12345) >> 16);
        // The large start values make the sum carry early, which is where adding in wider steps
        // could go wrong.
        for (const uint32_t start : {0u, 0xffffu, 0xffffffffu, 0x1234abcdu}) {
            for (size_t n = 0; n <= data.size(); ++n) {
                SCOPED_TRACE(::testing::Message() << "fill " << fill << " start " << start << " length " << n);
                ASSERT_EQ(checksumFinish(checksumAdd(start, data.data(), n)), wordByWord(start, data.data(), n));
            }
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Layers live inside the packet and dissected packets reuse released memory;
// under AddressSanitizer a pointer that outlived its layer or its packet must
// still be caught as it is with memory of its own.
TEST(PacketOperationsDeathTest, StalePointersAreCaughtUnderAddressSanitizer) {
    // Starts the test program anew for each death test, so the child does not inherit the state of
    // a process forked in the middle of its run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto probe = [] {
        Packet packet;
        packet.push(Ipv4Layer());
        packet.push(TcpLayer());
        packet.push(RawLayer(std::vector<uint8_t>(10, 1)));
        packet.craft();
        return packet;
    };
    const std::vector<uint8_t> bytes = probe().getBytes();
    // Each function takes a pointer to a TCP layer and then ends that layer's life in one way. The
    // returned pointer may be read only in the child process that is meant to die.
    const std::vector<std::pair<const char*, std::function<const TcpLayer*(Packet&)>>> cases = {
        {"removed",
         [](Packet& p) {
             auto* tcp = p.getLayer<TcpLayer>();
             p.popLayers(2);
             return tcp;
         }},
        {"removed, then another layer added",
         [](Packet& p) {
             auto* tcp = p.getLayer<TcpLayer>();
             p.popLayers(2);
             // The new layer has the same type and arrives just after room was freed, yet it must
             // not make the old pointer look valid.
             p.push(TcpLayer());
             return tcp;
         }},
        {"cleared, then dissected into",
         [&bytes](Packet& p) {
             auto* tcp = p.getLayer<TcpLayer>();
             // Decoding replaces the packet's layers, here with a TCP layer at the same index, and
             // the old pointer must stay invalid all the same.
             p.decodeIp(bytes.data(), bytes.size(), 4);
             return tcp;
         }},
        {"packet moved",
         [](Packet& p) {
             auto* tcp = p.getLayer<TcpLayer>();
             // moved is destroyed on return, so neither packet holds the layer any more.
             Packet moved(std::move(p));
             return tcp;
         }},
        {"dissected packet released, another dissected",
         [&bytes](Packet&) {
             // The first dissected packet is released at the end of this statement. The second is
             // made while the stale pointer is still held, so it may take over the released
             // memory.
             const TcpLayer* tcp = dissectIp(bytes.data(), bytes.size())->getLayer<TcpLayer>();
             PacketPtr next = dissectIp(bytes.data(), bytes.size());
             return tcp;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The child must die when getSourcePort() reads the stale layer. AddressSanitizer reports
        // use-after-poison for memory that is marked unusable but still allocated, and
        // heap-use-after-free for memory given back, so either wording counts.
        EXPECT_DEATH(
            {
                Packet packet = probe();
                const TcpLayer* stale = c.second(packet);
                std::printf("%u\n", stale->getSourcePort());
            },
            "AddressSanitizer: (use-after-poison|heap-use-after-free)");
    }
}
#endif

} // namespace
} // namespace test
} // namespace vx
