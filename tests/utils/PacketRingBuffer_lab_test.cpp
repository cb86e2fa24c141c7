// The transmit ring on the client's link of a lab: the cursor walks the ring
// the kernel mapped for this machine's page size, a packet too long for a
// frame takes none, crafted echoes leave in paced batches and are answered,
// a refused send gives its frames back so the ring keeps sending, and an
// unknown interface is an error, not an abort.
#include "utils/PacketRingBuffer.h"

#include "lab/Lab.h"
#include "support/Emulator.h"
#include "support/LogCapture.h"
#include "support/PacketSniffer.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {
namespace {

namespace pkt = net::packet;
using boost::asio::ip::address;
using test::PacketSniffer;

// How long to wait for a packet that must come; it ends when the packet is
// there, so it may be generous enough for a busy machine.
constexpr int CAPTURE_MS = 10000;
// Thresholds far above any flush, so that a slow machine changes no result.
constexpr int WARN_MS = 1000;
constexpr int FAIL_MS = 10000;

size_t pageSize() { return size_t(::sysconf(_SC_PAGESIZE)); }

int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

/// An echo request from `source` to `target` with the identifier and sequence number.
std::vector<uint8_t> echoRequest(const address& source, const address& target, uint16_t id, uint16_t sequence) {
    pkt::Packet packet;
    if (source.is_v6()) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp(source.to_string());
        ip.setDestinationIp(target.to_string());
        packet.push(ip);
        pkt::Icmpv6Layer icmp;
        icmp.setIdentifier(id);
        icmp.setSequenceNumber(sequence);
        packet.push(icmp);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp(source.to_string());
        ip.setDestinationIp(target.to_string());
        packet.push(ip);
        pkt::Icmpv4Layer icmp;
        icmp.setIdentifier(id);
        icmp.setSequenceNumber(sequence);
        packet.push(icmp);
    }
    packet.push(pkt::RawLayer(std::string("transmit ring echo")));
    packet.craft();
    return packet.getBytes();
}

/// The echo's ICMP layer when the packet is an echo request (or, with
/// `reply`, an echo reply) carrying `id`; null otherwise.
const pkt::IcmpLayer* echoWithId(const pkt::Packet& packet, uint16_t id, bool reply) {
    const auto* icmp = static_cast<const pkt::IcmpLayer*>(packet.getLayer<pkt::Icmpv4Layer>());
    if (icmp == nullptr) {
        icmp = packet.getLayer<pkt::Icmpv6Layer>();
    }
    if (icmp == nullptr || icmp->getIdentifier() != id) {
        return nullptr;
    }
    const bool v6 = icmp->getVersion() == 6;
    const uint8_t wanted = reply ? (v6 ? pkt::Icmpv6Layer::ECHO_REPLY : pkt::Icmpv4Layer::ECHO_REPLY)
                                 : (v6 ? pkt::Icmpv6Layer::ECHO_REQUEST : pkt::Icmpv4Layer::ECHO_REQUEST);
    return icmp->getType() == wanted ? icmp : nullptr;
}

/// Up to `count` echoes with `id` as they arrive, each within CAPTURE_MS.
std::vector<PacketSniffer::Captured> echoes(PacketSniffer& sniffer, uint16_t id, bool reply, size_t count) {
    std::vector<PacketSniffer::Captured> seen;
    while (seen.size() < count) {
        auto captured =
            sniffer.next([&](const pkt::Packet& p) { return echoWithId(p, id, reply) != nullptr; }, CAPTURE_MS);
        if (!captured) {
            break;
        }
        seen.push_back(std::move(*captured));
    }
    return seen;
}

std::vector<uint16_t> sequencesOf(const std::vector<PacketSniffer::Captured>& captured, uint16_t id, bool reply) {
    std::vector<uint16_t> sequences;
    for (const auto& c : captured) {
        sequences.push_back(echoWithId(*c.packet, id, reply)->getSequenceNumber());
    }
    return sequences;
}

/// An identifier of this run's echoes, so that another run's never count.
uint16_t echoId(uint16_t salt) { return static_cast<uint16_t>((::getpid() << 4) ^ salt); }

class PacketRingBufferLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() {
        if (!test::runsUnderEmulator()) {
            buildLab(lab::LabOptions());
        }
    }

    void SetUp() override {
        if (test::runsUnderEmulator()) {
            GTEST_SKIP() << "qemu-user does not emulate PACKET_TX_RING: the transmit ring is tested on x86_64 only";
        }
        LabSuite::SetUp();
    }

    /// A ring on the client's link towards the router, made in the client.
    std::unique_ptr<PacketRingBuffer> clientRing(const log4cxx::LoggerPtr& logger, size_t frameSize, size_t frameCount,
                                                 bool ipv6 = false) const {
        u_char mac[6] = {};
        const lab::Link& routerEnd = lab().router().linkTo("client");
        const lab::CommandResult read =
            lab().run(lab().router(), "cat /sys/class/net/" + routerEnd.ifname + "/address");
        unsigned bytes[6] = {};
        if (!read.ok() || std::sscanf(read.output.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2],
                                      &bytes[3], &bytes[4], &bytes[5]) != 6) {
            throw std::runtime_error("cannot read the router's link-layer address: " + read.output);
        }
        std::copy(bytes, bytes + 6, mac);
        const std::string ifname = lab().client().linkTo("router").ifname;
        return lab().runIn(lab().client(), [&] {
            return std::make_unique<PacketRingBuffer>(logger, ifname, mac, frameSize, frameCount, ipv6);
        });
    }

    std::unique_ptr<PacketSniffer>
    sniffIn(const lab::Host& host, PacketSniffer::Direction direction = PacketSniffer::Direction::ARRIVING) const {
        return lab().runIn(host, [direction] { return std::make_unique<PacketSniffer>(direction); });
    }

    std::vector<tpacket_hdr*> fillEchoes(PacketRingBuffer& ring, bool ipv6, uint16_t id, uint16_t firstSequence,
                                         int count) const {
        const address source = ipv6 ? lab().client().ipv6() : lab().client().ipv4();
        const address target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
        std::vector<tpacket_hdr*> frames;
        for (int i = 0; i < count; ++i) {
            const std::vector<uint8_t> bytes = echoRequest(source, target, id, uint16_t(firstSequence + i));
            frames.push_back(ring.fillFrame(bytes.data(), unsigned(bytes.size())));
        }
        return frames;
    }
};

TEST_F(PacketRingBufferLab, CursorWalksTheWholeRingAndWraps) {
    test::LogCapture log("vx.test.ring.cursor");
    auto ring = clientRing(log.logger(), 1500, 3);
    EXPECT_EQ(3u, ring->getFrameCount());
    const auto layout = PacketRingBuffer::computeLayout(1500, 3, pageSize());
    ASSERT_TRUE(layout);
    const tpacket_req& request = layout->request;
    const size_t perBlock = request.tp_block_size / request.tp_frame_size;

    // The ring holds whole blocks, so it may have more frames than asked for.
    std::vector<tpacket_hdr*> frames;
    for (size_t i = 0; i < request.tp_frame_nr; ++i) {
        frames.push_back(ring->getFreeFrame());
    }
    const u_char* base = reinterpret_cast<const u_char*>(frames[0]);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(base + i / perBlock * request.tp_block_size + i % perBlock * request.tp_frame_size,
                  reinterpret_cast<const u_char*>(frames[i]));
        EXPECT_EQ(TP_STATUS_AVAILABLE, frames[i]->tp_status);
    }
    EXPECT_EQ(frames[0], ring->getFreeFrame()) << "after the last frame of the last block comes the first";

    // A frame the kernel left in another status than available is reset.
    ring->setFramesStatus({frames[1]}, TP_STATUS_WRONG_FORMAT);
    EXPECT_EQ(frames[1], ring->getFreeFrame());
    EXPECT_EQ(TP_STATUS_AVAILABLE, frames[1]->tp_status);
    EXPECT_TRUE(log.contains("left unsent by the kernel (status 4)"));

    ring->resetFrames();
    EXPECT_EQ(frames[0], ring->getFreeFrame());
}

TEST_F(PacketRingBufferLab, PacketLongerThanAFrameIsRefusedAndTakesNoFrame) {
    test::LogCapture log("vx.test.ring.fill");
    auto ring = clientRing(log.logger(), 100, 2);
    const std::vector<uint8_t> packet(101, 0x5a);
    try {
        ring->fillFrame(packet.data(), 101);
        FAIL() << "a 101-byte packet was put into a 100-byte frame";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("RingBuffer: a packet of 101 bytes does not fit a frame of 100 bytes.", e.what());
    }
    tpacket_hdr* first = ring->fillFrame(packet.data(), 100);
    EXPECT_EQ(100u, first->tp_len);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const u_char*>(first) + 32, packet.data(), 100));

    const auto layout = PacketRingBuffer::computeLayout(100, 2, pageSize());
    ASSERT_TRUE(layout);
    for (size_t i = 1; i < layout->request.tp_frame_nr; ++i) {
        ASSERT_NE(first, ring->getFreeFrame());
    }
    EXPECT_EQ(first, ring->getFreeFrame()) << "the refused packet took a frame";
}

TEST_F(PacketRingBufferLab, EmptyFlushSendsNothingAndSaysSo) {
    test::LogCapture log("vx.test.ring.empty");
    auto ring = clientRing(log.logger(), 1500, 4);
    EXPECT_EQ(ENODATA, ring->sendFrames({}, WARN_MS, FAIL_MS));
    EXPECT_EQ(0, ring->sendFramesAtInterval({}, 2, boost::posix_time::milliseconds(10), WARN_MS, FAIL_MS));
}

TEST_F(PacketRingBufferLab, SixEchoesLeaveInThreeBatchesAnIntervalApartAndAreAllAnswered) {
    // Long enough that one flush of two frames never takes it, however busy the machine.
    const auto interval = std::chrono::milliseconds(200);
    test::LogCapture log("vx.test.ring.echo");
    auto atRouter = sniffIn(lab().router());
    auto atClient = sniffIn(lab().client());
    auto leavingClient = sniffIn(lab().client(), PacketSniffer::Direction::LEAVING);
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const uint16_t id = echoId(ipv6 ? 0x6 : 0x4);
        auto ring = clientRing(log.logger(), 1500, 16, ipv6);

        const std::vector<tpacket_hdr*> frames = fillEchoes(*ring, ipv6, id, 1, 6);
        const auto called = std::chrono::system_clock::now().time_since_epoch();
        EXPECT_EQ(0, ring->sendFramesAtInterval(frames, 2, boost::posix_time::milliseconds(interval.count()), WARN_MS,
                                                FAIL_MS));

        const auto left = echoes(*leavingClient, id, false, 6);
        ASSERT_EQ((std::vector<uint16_t>{1, 2, 3, 4, 5, 6}), sequencesOf(left, id, false));
        const auto sent = echoes(*atRouter, id, false, 6);
        ASSERT_EQ((std::vector<uint16_t>{1, 2, 3, 4, 5, 6}), sequencesOf(sent, id, false));
        std::vector<uint16_t> answered = sequencesOf(echoes(*atClient, id, true, 6), id, true);
        std::sort(answered.begin(), answered.end());
        EXPECT_EQ((std::vector<uint16_t>{1, 2, 3, 4, 5, 6}), answered);

        // Batch k is echoes 2k+1 and 2k+2. The ring starts each batch an
        // interval after the start of the one before, on its own clock read
        // in whole microseconds, and flushes the batch before it waits; the
        // client's kernel stamps each echo inside that flush (on the wall
        // clock, which runs at the ring's clock's rate). A busy machine can
        // only delay batches, so these hold whatever the delays:
        for (const auto& l : left) {
            ASSERT_NE(0, l.stamp.count()) << "the client's capture gave no time stamps";
        }
        const auto tick = std::chrono::microseconds(1);
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // Batch k starts no earlier than k intervals after the call.
            EXPECT_GE(left[2 * k].stamp - called, k * (interval - tick));
            if (k < 2) {
                // Its echoes leave closer together than the batches.
                const auto withinBatch = left[2 * k + 1].stamp - left[2 * k].stamp;
                const auto betweenBatches = left[2 * k + 2].stamp - left[2 * k + 1].stamp;
                EXPECT_LT(withinBatch, betweenBatches) << "echoes of one batch left further apart than two batches";
            }
        }
        // The third batch starts an interval after the second began, which is
        // after the first one's flush ended.
        EXPECT_GE(left[4].stamp - left[1].stamp, interval - tick);
    }
}

TEST_F(PacketRingBufferLab, RefusedBatchSizeGivesTheFramesBackAndAShortLastBatchIsSent) {
    const uint16_t id = echoId(0x9);
    test::LogCapture log("vx.test.ring.batch");
    auto atRouter = sniffIn(lab().router());
    auto ring = clientRing(log.logger(), 1500, 8);

    const std::vector<tpacket_hdr*> refused = fillEchoes(*ring, false, id, 1, 5);
    EXPECT_EQ(EINVAL, ring->sendFramesAtInterval(refused, 0, boost::posix_time::milliseconds(1), WARN_MS, FAIL_MS));
    EXPECT_TRUE(log.contains("batch size 0 refused"));

    // The refused frames are taken again, and the kernel, which never saw
    // them, sends from the first of them: 2 + 2 + 1.
    const std::vector<tpacket_hdr*> frames = fillEchoes(*ring, false, id, 11, 5);
    EXPECT_EQ(refused, frames);
    EXPECT_EQ(0, ring->sendFramesAtInterval(frames, 2, boost::posix_time::milliseconds(1), WARN_MS, FAIL_MS));
    EXPECT_EQ((std::vector<uint16_t>{11, 12, 13, 14, 15}), sequencesOf(echoes(*atRouter, id, false, 5), id, false))
        << "the refused echoes went out, or the ring stopped sending";

    // And the ring goes on from there.
    const std::vector<tpacket_hdr*> more = fillEchoes(*ring, false, id, 21, 3);
    EXPECT_EQ(0, ring->sendFrames(more, WARN_MS, FAIL_MS));
    EXPECT_EQ((std::vector<uint16_t>{21, 22, 23}), sequencesOf(echoes(*atRouter, id, false, 3), id, false));
}

TEST_F(PacketRingBufferLab, InterfaceWithoutIndexIsAnErrorAndLeavesNothingOpen) {
    test::LogCapture log("vx.test.ring.interface");
    const u_char mac[6] = {0x02, 0, 0, 0, 0, 1};
    lab().runIn(lab().client(), [&] {
        const int before = openDescriptors();
        try {
            PacketRingBuffer ring(log.logger(), "vx-no-such0", mac, 1500, 4, false);
            ADD_FAILURE() << "a ring on an interface that does not exist";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string("Failed to determine interface index for vx-no-such0: ") + std::strerror(ENODEV),
                      e.what());
        }
        EXPECT_EQ(before, openDescriptors());
    });
}

} // namespace
} // namespace utils
} // namespace ravlet
} // namespace vx
