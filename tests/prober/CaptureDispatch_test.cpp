// What the engine does with each captured packet before and while it hands
// it to a task: counting, the cooked header, malformed frames, the duplicate
// filter, matching against the probes in flight and passive capture.

#include "prober/CaptureDispatch.h"
#include "prober/TaskEngineAccess.h"

#include "support/EngineTestSupport.h"
#include "support/FakeEngine.h"
#include "support/PacketFixtures.h"
#include "support/RecordingRawSockets.h"

#include <gtest/gtest.h>

#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::seconds;
using net::packet::Packet;
using test::LogScope;
using test::TestTask;
namespace fx = vx::test;

// Makes a new Packet object with the same content, so a test can deliver an equal packet under a
// different pointer.
net::PacketPtr shared(const Packet& packet) { return std::make_shared<Packet>(packet); }

// The marker is the first payload byte; different markers give packets of different content, which
// the duplicate filter does not confuse.
net::PacketPtr udpPacket(uint8_t marker) { return shared(fx::udpProbe(false, {marker, 1, 2, 3})); }

// A timer that only counts its cancellations.
class CountingTimer : public asio::IDeadlineTimer {
public:
    // Nothing is armed and the wait handler is dropped, so no time-out can fire through this
    // timer; a test sees only whether dispatch cancelled it.
    void expiresFromNow(boost::posix_time::time_duration&) override {}
    void asyncWait(asio::WaitHandler) override {}
    void cancel() override { ++cancels; }
    void noteExpiry(const boost::posix_time::time_duration&) override {}
    void waitUntilDue(const boost::posix_time::time_duration&) override {}
    int cancels = 0;
};

// Calls the dispatch's read handler directly, in place of a running capture. The task, the handle
// and the match mode vary per call, while the timer, the counters and the log are shared by all
// deliveries of one test, so expected counts add up over them.
class CapturedPackets : public ::testing::Test {
protected:
    void deliver(const std::shared_ptr<TestTask>& task, const net::PacketPtr& packet, bool matchMode,
                 const PcapHandlePtr& handle = nullptr) {
        dispatch.pcapAsyncReadHandler(task, timer, handle ? handle : defaultHandle, matchMode, packet, seconds(5));
    }
    // Appends to the task's in-flight list without sending anything; the order of the calls is
    // therefore the age order that matching follows.
    void addInFlight(const std::shared_ptr<TestTask>& task, const net::PacketPtr& probe, const PcapHandlePtr& handle) {
        PacketEntry entry;
        entry.packet = probe;
        entry.pcapHandle = handle;
        TaskEngineAccess::inFlight(*task).emplace_back(entry);
    }

    LogScope log{"vx.test.task"};
    // Declared before dispatch, which is constructed with it: members are initialised in the order
    // of their declaration.
    EngineStats stats;
    // Captures are handed to the callback by the test: no handle is ever made.
    CaptureDispatch dispatch{
        [](const ProbeTaskPtr&, const std::string&) -> PcapHandlePtr { throw PcapException("no captures here"); },
        stats};
    // A handle without a capture: reading again does nothing.
    PcapHandlePtr defaultHandle = std::make_shared<PcapHandle>();
    std::shared_ptr<CountingTimer> timer = std::make_shared<CountingTimer>();
};

TEST_F(CapturedPackets, PassiveCaptureGetsEveryIpPacketWithoutTheCookedHeader) {
    auto task = std::make_shared<TestTask>();
    std::vector<net::PacketPtr> seen;
    task->onCaptured = [&seen](TestTask&, const net::PacketPtr& packet) {
        seen.push_back(packet);
        return false;
    };
    // An "any" capture: Linux cooked header in front of the IP packet.
    const auto ip = fx::udpProbe(false, {7, 7}).getBytes();
    // The cooked header is 16 bytes long; its last two, 0x0800, are the EtherType of IPv4 and tell
    // the dissector what follows.
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
    frame.insert(frame.end(), ip.begin(), ip.end());
    auto cooked = net::packet::dissectFrame(frame.data(), frame.size(), net::packet::linktype::LINUX_SLL);
    ASSERT_EQ(net::packet::protocol::SLL, cooked->getLayer(0)->getProtocolId());
    deliver(task, cooked, false);
    deliver(task, shared(fx::echoProbe(true, {})), false);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(net::packet::protocol::IPV4, seen[0]->getLayer(0)->getProtocolId());
    // The task sees one layer fewer, while the delivered packet still has its cooked layer: the
    // header is left out of what is handed on, not removed from the original.
    EXPECT_EQ(cooked->getLayerCount() - 1, seen[0]->getLayerCount());
    EXPECT_EQ(2u, stats.packetsReceived.load());
    // The byte counter takes the frame as captured, so the 16 bytes of the cooked header count
    // although the task never sees them.
    EXPECT_EQ(cooked->getSize() + seen[1]->getSize(), stats.bytesReceived.load());
    EXPECT_EQ(0, timer->cancels);
}

TEST_F(CapturedPackets, MalformedFramesAreCountedAndDropped) {
    auto task = std::make_shared<TestTask>();
    // An ARP frame: no IP layer at all.
    std::vector<uint8_t> arp(42, 0);
    // Bytes 12 and 13 of an Ethernet frame hold the EtherType; 0x0806 is ARP.
    arp[12] = 0x08;
    arp[13] = 0x06;
    auto noIp = net::packet::dissectFrame(arp.data(), arp.size(), net::packet::linktype::ETHERNET);
    // An IP packet whose UDP header is cut short although nothing cut the frame.
    const auto bytes = fx::udpProbe(false, {1, 2, 3, 4}).getBytes();
    // 24 bytes leave the 20-byte IPv4 header whole and only 4 of the 8 bytes of the UDP header.
    auto cut = net::packet::dissectIp(bytes.data(), 24);
    ASSERT_TRUE(cut->isTruncated());
    deliver(task, noIp, false);
    // Delivered in match mode, unlike the ARP frame, so that the drop is seen on both paths:
    // neither captured nor arrived may move.
    deliver(task, cut, true);
    EXPECT_EQ(0, task->captured);
    EXPECT_EQ(0, task->arrived);
    EXPECT_EQ(2u, stats.packetsMalformed.load());
    EXPECT_EQ(2u, stats.packetsReceived.load());
    EXPECT_TRUE(log.log->contains("TRACE Found packet without IP layer: "));
    EXPECT_TRUE(log.log->contains("TRACE Found truncated packet: "));
    // The capture goes on.
    deliver(task, udpPacket(1), false);
    EXPECT_EQ(1, task->captured);
}

TEST_F(CapturedPackets, FinishedTasksGetNothingButTheCountersMove) {
    auto engine = vx::test::FakeEngine::create();
    auto task = std::make_shared<TestTask>();
    engine->addProbeTask(task);
    // Lets the engine start the task before it is finished. The packet then goes through the
    // fixture's own dispatch, whose counter must rise even though the task gets nothing.
    engine->runReady();
    task->finish();
    deliver(task, udpPacket(1), false);
    EXPECT_EQ(0, task->captured);
    EXPECT_EQ(1u, stats.packetsReceived.load());
}

TEST_F(CapturedPackets, DuplicateFilterPassesIcmpAndCanBeSwitchedOff) {
    auto task = std::make_shared<TestTask>();
    const auto udp = udpPacket(9);
    deliver(task, udp, false);
    // A copy, not the same pointer: the filter has to recognise the packet by its content.
    deliver(task, shared(*udp), false); // the same packet, captured again
    EXPECT_EQ(1, task->captured);
    EXPECT_EQ(1, task->duplicated);
    EXPECT_TRUE(log.log->contains("TRACE Received duplicate packet"));

    const auto echo = shared(fx::echoProbe(false, {}));
    deliver(task, echo, false);
    deliver(task, shared(*echo), false);
    // One UDP packet from before plus both echo packets: the repeated ICMP packet is not filtered.
    EXPECT_EQ(3, task->captured);

    // A fresh task starts with its counts at zero, and with the check off even the very same
    // packet object is captured twice.
    auto unfiltered = std::make_shared<TestTask>();
    unfiltered->setCheckDuplicates(false);
    deliver(unfiltered, udp, false);
    deliver(unfiltered, udp, false);
    EXPECT_EQ(2, unfiltered->captured);
    EXPECT_EQ(0, unfiltered->duplicated);
}

TEST_F(CapturedPackets, RepliesAreOfferedToTheProbesOfTheirHandleOldestFirst) {
    auto task = std::make_shared<TestTask>();
    auto handleA = std::make_shared<PcapHandle>();
    auto handleB = std::make_shared<PcapHandle>();
    const auto probe1 = udpPacket(1);
    const auto probe2 = udpPacket(2);
    const auto probe3 = udpPacket(3);
    addInFlight(task, probe1, handleA);
    addInFlight(task, probe2, handleB);
    addInFlight(task, probe3, handleA);
    std::vector<net::PacketPtr> offered;
    // Only probe3 accepts the reply. Probe1 is older and on the same handle, so it is asked first
    // and declines; probe2 waits on handleB and must not be asked at all.
    task->onArrived = [&](TestTask&, const net::PacketPtr& probe, const net::PacketPtr&) {
        offered.push_back(probe);
        return probe == probe3;
    };
    deliver(task, shared(fx::echoProbe(false, {1})), true, handleA);
    EXPECT_EQ((std::vector<net::PacketPtr>{probe1, probe3}), offered);
    // The matched probe alone leaves the list, from the end of it here, and the other two keep
    // their order.
    ASSERT_EQ(2u, TaskEngineAccess::inFlight(*task).size());
    EXPECT_EQ(probe1, TaskEngineAccess::inFlight(*task).front().packet);
    EXPECT_EQ(probe2, TaskEngineAccess::inFlight(*task).back().packet);
    EXPECT_EQ(1, timer->cancels);

    // No match: nothing leaves, nothing is cancelled.
    offered.clear();
    // With probe3 gone, probe1 is the only one left on handleA; it declines, so the list stays at
    // two and the cancel count stays at 1.
    deliver(task, shared(fx::echoProbe(false, {2})), true, handleA);
    EXPECT_EQ((std::vector<net::PacketPtr>{probe1}), offered);
    EXPECT_EQ(2u, TaskEngineAccess::inFlight(*task).size());
    EXPECT_EQ(1, timer->cancels);
}

TEST_F(CapturedPackets, FakeEngineAppliesTheSameFilterAndMatching) {
    auto engine = vx::test::FakeEngine::create();
    auto task = std::make_shared<TestTask>();
    task->setConnection(vx::test::recordingConnection()); // the engine's sender sends on a connection
    const auto probe = udpPacket(1);
    // The probe is sent from the start callback with a time-out of one second, so it is in flight
    // once runReady has started the task.
    task->onStart = [&](TestTask& t) { engine->sendTaskPacket(t.shared_from_this(), probe, seconds(1), true, {}); };
    task->onArrived = [](TestTask&, const net::PacketPtr&, const net::PacketPtr& reply) {
        // Accepts anything that is not ICMP: the echo packet is turned down and leaves the probe
        // in flight for the UDP reply.
        return reply->getIcmpLayer() == nullptr;
    };
    engine->addProbeTask(task);
    engine->runReady();
    ASSERT_EQ(1u, engine->sends().size());
    EXPECT_EQ(engine->now(), task->lastSendTime);
    const auto reply = udpPacket(2);
    EXPECT_FALSE(engine->deliver(task, shared(fx::echoProbe(false, {}))));
    EXPECT_TRUE(engine->deliver(task, reply));
    // No probe is in flight any more, so false alone would not prove the filter worked; the
    // duplicated count on the next line does.
    EXPECT_FALSE(engine->deliver(task, shared(*reply)));
    EXPECT_EQ(1, task->duplicated);
    EXPECT_TRUE(engine->inFlight(task).empty());
    // Moves the clock past the one-second time-out, which would raise expired if the match had
    // left the time-out pending.
    engine->advance(seconds(2));
    EXPECT_EQ(0, task->expired); // matched before its time-out
}

} // namespace
} // namespace vx::ravlet::prober
