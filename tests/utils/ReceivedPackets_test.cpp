/*
 * Checks a filter that tells a packet seen before from a new one by a digest of selected header
 * fields. The tests build probes, vary a field, hand base and variant to addPacket and compare its
 * answer, true for new, and the count from size(). Packets arrive either straight from the builder
 * or as dissected Ethernet frames, so both routes have to lead to the same digest. The table tests
 * use a fresh filter per case, which makes the second answer depend on the varied field alone. The
 * logging tests hang an appender on a named logger and read back what the filter reports when it
 * finds no transport header.
 */
#include "utils/ReceivedPackets.h"

#include "support/PacketFixtures.h"
#include "utils/Logging.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <functional>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

namespace pkt = net::packet;
using pkt::Packet;
using pkt::PacketPtr;
using test::counting;
using test::echoProbe;
using test::ethernetFrame;
using test::tcpProbe;
using test::udpProbe;

// Keeps every message logged to the logger it is attached to, with its level.
class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    // Kept in logging order, because the tests look messages up by position.
    std::vector<std::pair<std::string, std::string>> messages; // level, text

    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        // The rendered message is the text before any layout is applied, so tests can compare it
        // without timestamps or logger names.
        messages.emplace_back(event->getLevel()->toString(), event->getRenderedMessage());
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
};

// Copies the packet into a new shared object, so the caller can go on using its own for further
// variants.
PacketPtr share(const Packet& packet) { return std::make_shared<Packet>(packet); }

// The packet as captured: its bytes on the wire behind an Ethernet header.
PacketPtr captured(const Packet& packet, bool ipv6) {
    // The round trip through bytes means that the filter gets a packet built by the dissector,
    // holding what the wire carries and no state of the builder.
    auto frame = ethernetFrame(packet.getBytes(), ipv6);
    return pkt::dissectFrame(frame.data(), frame.size(), pkt::linktype::ETHERNET);
}

// The option is a local handed over by address, so the pointer is good only during the tcpProbe
// call. With no blocks the list stays empty and the segment carries no SACK option at all.
Packet tcpSegment(bool ipv6, const std::vector<pkt::TcpOptionSack::Block>& sack = {}) {
    pkt::TcpOptionSack option(sack);
    std::vector<const pkt::Layer*> options;
    if (!sack.empty())
        options.push_back(&option);
    return tcpProbe(ipv6, pkt::TcpLayer::ACK | pkt::TcpLayer::PSH, options, counting(100));
}

// The IPv6 base header has no identification, so the flow label takes its place there. IPv4 keeps
// the low 16 bits of the id, and a packet without an IP layer is left as it is.
void setIpId(Packet& packet, uint32_t id) {
    if (auto v4 = packet.getLayer<pkt::Ipv4Layer>())
        v4->setIdentification(static_cast<uint16_t>(id));
    if (auto v6 = packet.getLayer<pkt::Ipv6Layer>())
        v6->setFlowLabel(id);
}

// Covers both IP versions, since the IPv6 hop limit plays the part of the IPv4 TTL.
void setTtl(Packet& packet, uint8_t ttl) {
    if (auto v4 = packet.getLayer<pkt::Ipv4Layer>())
        v4->setTtl(ttl);
    if (auto v6 = packet.getLayer<pkt::Ipv6Layer>())
        v6->setHopLimit(ttl);
}

// Four additions of one probe leave a single entry: two captures, the crafted packet and a copy
// with another TTL. If the TTL or the link layer entered the digest, the same packet seen at two
// places would count twice.
TEST(ReceivedPackets, SameCaptureTwiceIsADuplicate) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const Packet probe = tcpSegment(ipv6);
        ReceivedPackets filter;
        EXPECT_TRUE(filter.addPacket(captured(probe, ipv6), nullptr));
        EXPECT_FALSE(filter.addPacket(captured(probe, ipv6), nullptr));
        // The crafted packet itself digests alike: no link layer in a digest.
        EXPECT_FALSE(filter.addPacket(share(probe), nullptr));
        // Another TTL (a second capture point on the path) changes nothing.
        Packet hop = probe;
        setTtl(hop, 12);
        EXPECT_FALSE(filter.addPacket(share(hop), nullptr));
        EXPECT_EQ(filter.size(), 1u);
    }
}

// A retransmitted segment repeats ports, sequence number and payload, so the IP identification, or
// the flow label under IPv6, has to separate it from a second capture. The third call shows that
// the new digest was stored too, which gives two entries.
TEST(ReceivedPackets, RetransmissionWithAnotherIpIdentificationIsNew) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        ReceivedPackets filter;
        Packet first = tcpSegment(ipv6);
        Packet again = first;
        setIpId(again, 0x4712);
        again.craft();
        EXPECT_TRUE(filter.addPacket(share(first), nullptr));
        EXPECT_TRUE(filter.addPacket(share(again), nullptr));
        EXPECT_FALSE(filter.addPacket(share(again), nullptr));
        EXPECT_EQ(filter.size(), 2u);
    }
}

TEST(ReceivedPackets, Ipv4AndIpv6AreKeptApart) {
    ReceivedPackets filter;
    const std::vector<Packet> packets = {tcpSegment(false),
                                         tcpSegment(true),
                                         udpProbe(false, counting(8)),
                                         udpProbe(true, counting(8)),
                                         echoProbe(false, counting(8)),
                                         echoProbe(true, counting(8))};
    // All six go in before the first is looked up again, so an entry that replaced another would
    // show up in the second loop.
    for (const Packet& p : packets)
        EXPECT_TRUE(filter.addPacket(share(p), nullptr)) << p;
    // Each one is found again among the others.
    for (const Packet& p : packets)
        EXPECT_FALSE(filter.addPacket(share(p), nullptr)) << p;
    EXPECT_EQ(filter.size(), 6u);
}

// Each variant differs from the base segment in one field. A field that is
// part of the digest makes the variant new; the others make it a duplicate.
TEST(ReceivedPackets, TcpDigestFields) {
    using Change = std::function<void(Packet&)>;
    struct Case {
        const char* name;
        Change change;
        // The answer expected for the variant once the base has been added.
        bool isNew;
    };
    auto tcp = [](Packet& p) { return p.getLayer<pkt::TcpLayer>(); };
    // No craft() follows a change, so the checksum is not recomputed and the changed field itself
    // has to make the difference. The payload bytes row relies on this: its first byte changes,
    // the checksum stays, and the answer is duplicate. XOR with 1 gives a checksum that differs
    // from the base's whatever that is.
    const Case cases[] = {
        {"checksum", [&](Packet& p) { tcp(p)->setChecksum(tcp(p)->getChecksum() ^ 1); }, true},
        {"source port", [&](Packet& p) { tcp(p)->setSourcePort(40001); }, true},
        {"destination port", [&](Packet& p) { tcp(p)->setDestinationPort(81); }, true},
        {"sequence number", [&](Packet& p) { tcp(p)->setSequenceNumber(1001); }, true},
        {"acknowledgement number", [&](Packet& p) { tcp(p)->setAcknowledgementNumber(2001); }, true},
        {"flags", [&](Packet& p) { tcp(p)->setFlags(pkt::TcpLayer::ACK); }, true},
        {"payload length", [&](Packet& p) { p.getLayer<pkt::RawLayer>()->getPayload().push_back(0); }, true},
        {"source address", [&](Packet& p) { p.getIpLayer()->setSourceIp("198.18.0.9"); }, true},
        {"destination address", [&](Packet& p) { p.getIpLayer()->setDestinationIp("198.19.0.9"); }, true},
        {"IP identification", [&](Packet& p) { setIpId(p, 1); }, true},
        {"payload bytes", [&](Packet& p) { p.getLayer<pkt::RawLayer>()->getPayload()[0] ^= 0xff; }, false},
        {"TTL", [&](Packet& p) { setTtl(p, 3); }, false},
        {"window", [&](Packet& p) { tcp(p)->setWindow(1); }, false},
        {"urgent pointer", [&](Packet& p) { tcp(p)->setUrgentPointer(1); }, false},
        {"DSCP", [&](Packet& p) { p.getLayer<pkt::Ipv4Layer>()->setDscp(46); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Packet base = tcpSegment(false);
        Packet variant = base;
        c.change(variant);
        // With a new filter holding just the base, a duplicate answer can come from no other
        // packet.
        ReceivedPackets filter;
        EXPECT_TRUE(filter.addPacket(share(base), nullptr));
        EXPECT_EQ(filter.addPacket(share(variant), nullptr), c.isNew);
    }
}

TEST(ReceivedPackets, SegmentsDifferingOnlyInSackBlocksAreBothNew) {
    ReceivedPackets filter;
    Packet a = tcpSegment(false, {{5000, 5100}});
    Packet b = tcpSegment(false, {{5000, 5100}, {5200, 5300}});
    // Same checksum, so that only the blocks tell them apart.
    b.getLayer<pkt::TcpLayer>()->setChecksum(a.getLayer<pkt::TcpLayer>()->getChecksum());
    EXPECT_TRUE(filter.addPacket(share(a), nullptr));
    EXPECT_TRUE(filter.addPacket(share(b), nullptr));
    EXPECT_FALSE(filter.addPacket(share(b), nullptr));
    // Blocks given in another order cover the same space.
    Packet c = tcpSegment(false, {{5200, 5300}, {5000, 5100}});
    // With the shared checksum, c equals b except for the order of its blocks. It has to be found
    // through b's entry, because a holds just the block from 5000 to 5100.
    c.getLayer<pkt::TcpLayer>()->setChecksum(a.getLayer<pkt::TcpLayer>()->getChecksum());
    EXPECT_FALSE(filter.addPacket(share(c), nullptr));
}

// Datagrams of one flow as a virtual link delivers them: the same
// addresses, ports, IP identification (an IPv6 flow label stays with its
// flow) and, with the checksum left to the card, the same partial checksum.
// Only the payload tells them apart.
TEST(ReceivedPackets, UdpPayloadIsPartOfTheDigest) {
    using Change = std::function<void(Packet&)>;
    struct Case {
        const char* name;
        Change change;      // before crafting
        bool otherChecksum; // else the base's checksum, as a partial one would be
        bool isNew;
    };
    auto udp = [](Packet& p) { return p.getLayer<pkt::UdpLayer>(); };
    // Returns a reference, so that the changes in the table act on the packet's own payload and
    // not on a copy.
    auto payload = [](Packet& p) -> std::vector<uint8_t>& { return p.getLayer<pkt::RawLayer>()->getPayload(); };
    // The swap keeps the sum and the set of the bytes, so that row needs a digest that depends on
    // their order. Crafting follows each change, which lets the rows with one byte more or less
    // carry matching lengths.
    const Case cases[] = {
        {"the same bytes", [](Packet&) {}, false, false},
        {"another byte", [&](Packet& p) { payload(p)[7] ^= 0x01; }, false, true},
        {"two bytes swapped", [&](Packet& p) { std::swap(payload(p)[0], payload(p)[1]); }, false, true},
        {"one byte more", [&](Packet& p) { payload(p).push_back(0); }, false, true},
        {"one byte less", [&](Packet& p) { payload(p).pop_back(); }, false, true},
        {"another destination port", [&](Packet& p) { udp(p)->setDestinationPort(5061); }, false, true},
        {"another checksum", [](Packet&) {}, true, true},
        {"another TTL", [&](Packet& p) { setTtl(p, 3); }, false, false},
    };
    for (bool ipv6 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ipv6 ? "IPv6: " : "IPv4: ") + c.name);
            Packet base = udpProbe(ipv6, counting(20));
            setIpId(base, 0x4711);
            base.craft();
            const uint16_t checksum = udp(base)->getChecksum();
            Packet variant = base;
            c.change(variant);
            variant.craft();
            // Set after crafting, which would otherwise leave the variant with a checksum of its
            // own. The payload rows would then pass on the checksum alone and prove nothing about
            // the payload.
            udp(variant)->setChecksum(c.otherChecksum ? checksum ^ 1 : checksum);
            ReceivedPackets filter;
            EXPECT_TRUE(filter.addPacket(captured(base, ipv6), nullptr));
            EXPECT_EQ(filter.addPacket(captured(variant, ipv6), nullptr), c.isNew);
            // Whatever the first answer, a second copy is a duplicate.
            EXPECT_FALSE(filter.addPacket(captured(variant, ipv6), nullptr));
        }
    }
}

TEST(ReceivedPackets, EchoRepliesBySequenceNumber) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "ICMPv6" : "ICMP");
        ReceivedPackets filter;
        Packet reply = echoProbe(ipv6, counting(16));
        // ICMP and ICMPv6 number their echo replies differently, so the type depends on the IP
        // version.
        reply.getIcmpLayer()->setType(ipv6 ? pkt::Icmpv6Layer::ECHO_REPLY : pkt::Icmpv4Layer::ECHO_REPLY);
        reply.craft();
        Packet next = reply;
        // This number has to differ from the one echoProbe sets, or next would be a copy of reply.
        next.getIcmpLayer()->setSequenceNumber(8);
        next.craft();
        EXPECT_TRUE(filter.addPacket(captured(reply, ipv6), nullptr));
        EXPECT_FALSE(filter.addPacket(captured(reply, ipv6), nullptr));
        EXPECT_TRUE(filter.addPacket(captured(next, ipv6), nullptr));
        // Identifier, type and code count as well.
        Packet other = reply;
        // Not crafted again, so the checksum remains that of reply and the identifier has to tell
        // the two apart.
        other.getIcmpLayer()->setIdentifier(0x4321);
        EXPECT_TRUE(filter.addPacket(share(other), nullptr));
        Packet request = echoProbe(ipv6, counting(16));
        EXPECT_TRUE(filter.addPacket(share(request), nullptr));
        // The entries are reply, next, other and request; the repeated reply added none.
        EXPECT_EQ(filter.size(), 4u);
    }
}

TEST(ReceivedPackets, PacketWithoutIpIsAlwaysNew) {
    ReceivedPackets filter;
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // throughout the dissectFrame call.
    auto frame = pkt::dissectFrame(counting(60).data(), 60, 9999); // unknown link type: one raw layer
    EXPECT_TRUE(filter.addPacket(frame, nullptr));
    EXPECT_TRUE(filter.addPacket(frame, nullptr));
    EXPECT_TRUE(filter.addPacket(std::make_shared<Packet>(), nullptr));
    EXPECT_TRUE(filter.addPacket(nullptr, nullptr));
    // True without a stored entry: a packet that cannot be digested is let through each time, so a
    // caller must not take true to mean that the packet was recorded.
    EXPECT_EQ(filter.size(), 0u);
}

// Loggers are shared by name throughout the process, so log_, built before SetUp runs, writes to
// the very logger that gets the appender. TearDown takes the appender off again, or later tests
// would keep feeding it.
class ReceivedPacketsLogging : public ::testing::Test {
protected:
    void SetUp() override {
        logger_ = log4cxx::Logger::getLogger("vx.test.ReceivedPackets");
        // The lowest level lets messages of any severity reach the appender, so an empty list
        // really means that nothing was logged.
        logger_->setLevel(log4cxx::Level::getTrace());
        capture_ = std::make_shared<CaptureAppender>();
        logger_->addAppender(capture_);
    }
    void TearDown() override { logger_->removeAppender(capture_); }

    log4cxx::LoggerPtr logger_;
    std::shared_ptr<CaptureAppender> capture_;
    logger_t log_{log4cxx::Logger::getLogger("vx.test.ReceivedPackets"), "[task] "};
};

// An IPv4 fragment after the first: no transport header to digest.
PacketPtr laterFragment() {
    Packet packet = test::ipHeader(false);
    auto ip = packet.getLayer<pkt::Ipv4Layer>();
    // Clears the more-fragments flag, which makes this the last fragment.
    ip->setFlags(0);
    // Counted in units of 8 bytes: 185 * 8 = 1480, the payload of a first fragment that fills 1500
    // bytes with a 20-byte header.
    ip->setFragmentOffset(185);
    // The header still names UDP although no UDP header follows, which is how fragments after the
    // first look.
    ip->setProtocol(17);
    packet.push(pkt::RawLayer(counting(40)));
    packet.craft();
    return captured(packet, false);
}

TEST_F(ReceivedPacketsLogging, UndigestiblePacketIsNewAndLoggedWithItsDump) {
    ReceivedPackets filter;
    PacketPtr fragment = laterFragment();
    ASSERT_TRUE(fragment->getLayer<pkt::Ipv4Layer>());
    ASSERT_FALSE(fragment->getLayer<pkt::UdpLayer>());
    EXPECT_TRUE(filter.addPacket(fragment, &log_));
    EXPECT_TRUE(filter.addPacket(fragment, &log_));
    EXPECT_EQ(filter.size(), 0u);
    // Two messages for each of the two calls: the reason, then the dump of the packet.
    ASSERT_EQ(capture_->messages.size(), 4u);
    EXPECT_EQ(capture_->messages[0].first, "WARN");
    EXPECT_EQ(capture_->messages[0].second, "[task] Fragmentation Header missing.");
    EXPECT_EQ(capture_->messages[1].first, "WARN");
    EXPECT_NE(capture_->messages[1].second.find("RawLayer"), std::string::npos) << capture_->messages[1].second;

    capture_->messages.clear();
    // Without a logger the answer is the same and nothing is written.
    EXPECT_TRUE(filter.addPacket(fragment, nullptr));
    EXPECT_TRUE(capture_->messages.empty());
}

// IPv6 + Fragment header + UDP: the model leaves the bytes behind the
// extension header raw; the filter digests the UDP header behind it.
PacketPtr fragmentedUdpV6(uint16_t destinationPort, uint32_t flowLabel = 0x4711) {
    Packet udp = udpProbe(true, counting(24));
    udp.getLayer<pkt::UdpLayer>()->setDestinationPort(destinationPort);
    udp.craft();
    std::vector<uint8_t> bytes = udp.getBytes();
    // Insert the Fragment header (next header UDP, offset 0, more fragments, id 99).
    const uint8_t fragment[8] = {17, 0, 0, 1, 0, 0, 0, 99};
    // The UDP header moves from offset 40 to 48. Its protocol number now stands in the first byte
    // of the Fragment header, and byte 6 of the IPv6 header names the Fragment header instead.
    bytes.insert(bytes.begin() + pkt::Ipv6Layer::HEADER_SIZE, fragment, fragment + 8);
    bytes[6] = pkt::Ipv6Layer::FRAGMENT;
    // The IPv6 payload length counts extension headers as well: 8 for the fragment, 8 for UDP and
    // 24 of data give 40, stored high byte first.
    const size_t payload = bytes.size() - pkt::Ipv6Layer::HEADER_SIZE;
    bytes[4] = static_cast<uint8_t>(payload >> 8);
    bytes[5] = static_cast<uint8_t>(payload);
    // The upper half of this byte belongs to the traffic class and is kept. The label 0x4711 puts
    // 0 in the lower half, 0x47 in byte 2 and 0x11 in byte 3.
    bytes[1] = static_cast<uint8_t>((bytes[1] & 0xf0) | ((flowLabel >> 16) & 0x0f));
    bytes[2] = static_cast<uint8_t>(flowLabel >> 8);
    bytes[3] = static_cast<uint8_t>(flowLabel);
    return pkt::dissectIp(bytes.data(), bytes.size());
}

TEST_F(ReceivedPacketsLogging, Ipv6TransportBehindAFragmentHeaderIsDigested) {
    ReceivedPackets filter;
    PacketPtr first = fragmentedUdpV6(5060);
    // Makes sure the model has no UDP layer here, so that the digest must come from the raw bytes.
    ASSERT_FALSE(first->getLayer<pkt::UdpLayer>()) << *first;
    EXPECT_TRUE(filter.addPacket(first, &log_));
    EXPECT_FALSE(filter.addPacket(fragmentedUdpV6(5060), &log_));
    EXPECT_TRUE(filter.addPacket(fragmentedUdpV6(5061), &log_));
    EXPECT_TRUE(filter.addPacket(fragmentedUdpV6(5060, 0x4712), &log_));
    // The stored ones are the first packet, the one to port 5061 and the one with the other flow
    // label.
    EXPECT_EQ(filter.size(), 3u);
    EXPECT_TRUE(capture_->messages.empty());
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
