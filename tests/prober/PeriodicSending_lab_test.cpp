// Periodic and ring sends of real probes from the lab's client: a task's
// periodic ICMP echoes leave one per interval and each reply reaches the
// task once, for the probe it answers; a task with a transmit ring sends its
// batch through the ring, and the router sees every echo in order; a batch
// holding a probe longer than a frame is refused whole, with one report.
#include "prober/ProbeTaskExecutor.h"

#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/IcmpHeader.h"
#include "net/packet/IcmpLayer.h"
#include "support/Emulator.h"
#include "support/EngineTestSupport.h"
#include "support/PacketSniffer.h"
#include "utils/PacketRingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using net::packet::IcmpLayer;
using net::packet::Icmpv4Layer;
using net::packet::Icmpv6Layer;

// Id under which start() arms the timeout; handleTimeout compares against it, so a timeout with
// another id does not end the task.
constexpr int SAFETY_TIMER = 7;

// Tries the IPv4 layer, then the IPv6 one, and hands back their common base. The result is null
// when the packet has neither, so a caller looking at captured traffic must check it before use.
const IcmpLayer* icmpOf(const net::packet::Packet& packet) {
    if (const auto* v4 = packet.getLayer<Icmpv4Layer>()) {
        return v4;
    }
    return packet.getLayer<Icmpv6Layer>();
}

// The type numbers differ by version, so the layer's own version picks the set: a reply is type 0
// in ICMPv4 but 129 in ICMPv6, a request 8 or 128.
bool isEcho(const IcmpLayer& icmp, bool reply) {
    const bool v6 = icmp.getVersion() == 6;
    return icmp.getType() == (reply ? (v6 ? Icmpv6Layer::ECHO_REPLY : Icmpv4Layer::ECHO_REPLY)
                                    : (v6 ? Icmpv6Layer::ECHO_REQUEST : Icmpv4Layer::ECHO_REQUEST));
}

// An echo reply to this echo request: same identifier and sequence number.
bool answers(const PacketPtr& probe, const PacketPtr& reply) {
    const IcmpLayer* sent = icmpOf(*probe);
    const IcmpLayer* got = icmpOf(*reply);
    // Checking the type matters because a request carries the same identifier and sequence number
    // as its reply; without it a captured copy of the probe would count as its own answer.
    return sent != nullptr && got != nullptr && isEcho(*got, true) && got->getIdentifier() == sent->getIdentifier() &&
           got->getSequenceNumber() == sent->getSequenceNumber();
}

// Echo requests of the task's ICMP connection, numbered on from its sequence.
std::vector<PacketPtr> echoes(net::Connection& connection, int count) {
    std::vector<PacketPtr> probes;
    for (int i = 0; i < count; ++i) {
        net::IcmpHeader* icmp = connection.icmp();
        // Incremented in the connection itself and before the build, so successive calls never
        // reuse a number until the 16 bits wrap from 65535 to 0. With sequence_ at 10, a count of
        // 3 builds 11, 12 and 13, and the next call begins at 14.
        icmp->sequence_ = static_cast<uint16_t>(icmp->sequence_ + 1);
        probes.push_back(connection.buildPacket(0, nullptr));
    }
    return probes;
}

// A probe task scripted by the test: `send` and, where replies matter, expectedMatches are set
// before the task is added, and the engine's callbacks then fill reports and matches. No lock
// guards these fields, so the tests look at the results after waitForProbeTask has returned.
class EchoTask : public test::TestTask {
public:
    EchoTask(std::shared_ptr<net::Connection> connection, std::string filter)
        : TestTask("EchoTask", std::move(filter)) {
        // connection_ is inherited, so it cannot stand in the initializer list and is assigned
        // here.
        connection_ = std::move(connection);
    }
    // Call it before the task is added: start() runs `send` at once, and a ring batch needs the
    // ring by then.
    void useRing(std::shared_ptr<utils::PacketRingBuffer> ring) { setRingBuffer(std::move(ring)); }

    // The series a test's start sends, and how.
    std::function<void(EchoTask&, ProbeTaskExecutor&)> send;
    // How many different probes must be answered before the task finishes itself. Left at 0 it
    // never triggers, since matches holds at least one entry when compared; the ring tests rely on
    // that and end through a scheduled callback.
    int expectedMatches = 0;

    void start() override {
        // Unchecked downcast: the task must run on a ProbeTaskExecutor, as it does in runTask.
        auto& executor = static_cast<ProbeTaskExecutor&>(*engine());
        // Ends the task should a reply never come.
        executor.scheduleTaskTimeout(shared_from_this(), seconds(5), SAFETY_TIMER);
        // Runs after the safety timer is armed, so a series that gets no reply still ends. An
        // unset `send` would throw std::bad_function_call.
        send(*this, executor);
    }
    void handlePacketSent(const PacketPtr& packet, time_duration sendTime,
                          const boost::system::error_code& error) override {
        TestTask::handlePacketSent(packet, sendTime, error);
        reports.push_back({packet, sendTime, error.value()});
    }
    bool handlePacketArrived(const PacketPtr& probe, const PacketPtr& reply, const time_duration&) override {
        if (!answers(probe, reply)) {
            return false;
        }
        // A second reply to the same probe raises its count to 2 but leaves the map's size alone,
        // so duplicates stay visible to the test without hastening the finish. The isFinished()
        // check below keeps such a late duplicate from finishing the task twice.
        ++matches[probe];
        if (static_cast<int>(matches.size()) == expectedMatches && !isFinished()) {
            finish();
        }
        return true;
    }
    void handleTimeout(int timerId) override {
        if (timerId == SAFETY_TIMER && !isFinished()) {
            finish();
        }
    }

    struct Report {
        PacketPtr packet;
        time_duration sendTime;
        int error;
    };
    // The very objects handed to the engine, kept so that the tests can compare reports and
    // matches with them by pointer.
    std::vector<PacketPtr> probes;
    std::vector<Report> reports;
    // Keyed by pointer, not by content: a copy of a probe would get an entry of its own and fail
    // the lookup.
    std::map<PacketPtr, int> matches;
    /// The engine's wall clock just before the series was registered: its grid starts after.
    time_duration registeredAt;
};

class PeriodicSendingLab : public lab::LabSuite {
protected:
    // Built once and shared by the tests of this suite, so each test creates its own executor,
    // task and connection.
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    std::shared_ptr<net::Connection> icmpConnection(ProbeTaskExecutor& executor,
                                                    const boost::asio::ip::address& target) {
        net::ConnectionParameters params(target.to_string(), 0, "", nullptr);
        params.setLayer4Protocol(net::Layer4Protocol::ICMP);
        return executor.createConnection(params);
    }

    static std::string echoFilter(const boost::asio::ip::address& target) {
        // The source condition leaves out the task's own requests, which have the target as
        // destination.
        return std::string(target.is_v6() ? "icmp6" : "icmp") + " and src host " + target.to_string();
    }

    // The router's end of the client's link: where the ring's frames go.
    static ::testing::AssertionResult readRouterMac(u_char (&mac)[6]) {
        const lab::CommandResult read =
            lab().run(lab().router(), "cat /sys/class/net/" + lab().router().linkTo("client").ifname + "/address");
        // sscanf's %x writes an unsigned int, so the bytes are parsed here and narrowed
        // afterwards. The caller's mac is touched only once all six fields were read.
        unsigned bytes[6] = {};
        if (!read.ok() || std::sscanf(read.output.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2],
                                      &bytes[3], &bytes[4], &bytes[5]) != 6) {
            return ::testing::AssertionFailure() << "no link-layer address: " << read.output;
        }
        std::copy(bytes, bytes + 6, mac);
        return ::testing::AssertionSuccess();
    }

    // The sequence numbers of the first `count` echo requests with this
    // identifier the sniffer sees (fewer when no more come for 3 s).
    static std::vector<uint16_t> echoesSeen(vx::test::PacketSniffer& sniffer, uint16_t id, std::size_t count) {
        std::vector<uint16_t> seen;
        // The 3 s limit applies to each wait, not to the whole loop. A missing echo therefore
        // yields a shorter vector, which fails the caller's comparison instead of hanging the
        // test.
        while (seen.size() < count) {
            auto captured = sniffer.next(
                [id](const net::packet::Packet& p) {
                    const IcmpLayer* icmp = icmpOf(p);
                    // The target's replies carry the same identifier, so requests are told apart
                    // by type.
                    return icmp != nullptr && isEcho(*icmp, false) && icmp->getIdentifier() == id;
                },
                3000);
            if (!captured) {
                break;
            }
            seen.push_back(icmpOf(*captured->packet)->getSequenceNumber());
        }
        return seen;
    }

    // Runs the task on an executor of its own in the client; returns once it is done.
    static void runTask(const std::shared_ptr<ProbeTaskExecutor>& executor, const std::shared_ptr<EchoTask>& task) {
        executor->addProbeTask(task);
        // Waiting comes before stop(), so the executor is still running when the last callbacks
        // are due.
        executor->waitForProbeTask(task);
        executor->stop();
    }
};

TEST_F(PeriodicSendingLab, TaskPeriodicEchoesAreAnsweredOncePerProbe) {
    const time_duration interval = milliseconds(100);
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
        lab().runIn(lab().client(), [&] {
            ProbeTaskExecutor::setStandaloneMode(true);
            auto executor =
                std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 2, 1, false);
            executor->start();
            auto task = std::make_shared<EchoTask>(icmpConnection(*executor, target), echoFilter(target));
            task->expectedMatches = 5;
            task->send = [&](EchoTask& t, ProbeTaskExecutor& engine) {
                t.probes = echoes(*t.getConnection(), 5);
                t.registeredAt = engine.wallClockNow();
                // The engine empties the container it is given, so it gets a copy and t.probes
                // stays whole for the checks.
                std::deque<PacketPtr> series(t.probes.begin(), t.probes.end());
                engine.schedulePeriodicPacketsByTask(t.shared_from_this(), series, interval, true, {});
            };
            runTask(executor, task);

            // Guards the indexing below. Inside the lambda a fatal failure leaves only the lambda,
            // so the other address family is still tried.
            ASSERT_EQ(5u, task->reports.size());
            // With the 100 ms interval and its 10 ms slack, report 3 must lie at least 290 ms
            // after registeredAt. There is no upper bound, so a slow machine does not fail the
            // test.
            for (std::size_t i = 0; i < task->reports.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(task->probes[i], task->reports[i].packet) << "sent out of order";
                EXPECT_EQ(0, task->reports[i].error);
                // A timer never fires early; the slack covers the timer's clock against the grid's.
                EXPECT_GE(task->reports[i].sendTime - task->registeredAt, interval * int(i) - interval / 10);
            }
            for (const auto& probe : task->probes) {
                const auto found = task->matches.find(probe);
                EXPECT_TRUE(found != task->matches.end() && found->second == 1) << "a probe not answered once";
            }
            EXPECT_EQ(5u, task->matches.size());
        });
    }
}

TEST_F(PeriodicSendingLab, TaskWithARingSendsItsBatchThroughTheRing) {
    if (vx::test::runsUnderEmulator()) {
        GTEST_SKIP() << "qemu-user does not emulate PACKET_TX_RING: the transmit ring is tested on x86_64 only";
    }
    u_char routerMac[6] = {};
    ASSERT_TRUE(readRouterMac(routerMac));
    const std::string ifname = lab().client().linkTo("router").ifname;
    // Opened before any probe leaves, so the first echo is not missed. One sniffer serves both
    // address families; the identifier and type select the echoes of the current round.
    auto atRouter = lab().runIn(lab().router(), [] { return std::make_unique<vx::test::PacketSniffer>(); });

    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
        std::vector<uint16_t> sequences;
        uint16_t id = 0;
        int hooks = 0;
        std::shared_ptr<EchoTask> task;
        lab().runIn(lab().client(), [&] {
            ProbeTaskExecutor::setStandaloneMode(true);
            auto executor =
                std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 2, 1, false);
            executor->start();
            task = std::make_shared<EchoTask>(icmpConnection(*executor, target), echoFilter(target));
            task->useRing(std::make_shared<utils::PacketRingBuffer>(log4cxx::Logger::getLogger("vx.test.ring"), ifname,
                                                                    routerMac, 1500, 16, ipv6));
            // echoes() changes only the sequence number, so this identifier holds for the whole
            // batch.
            id = task->getConnection()->icmp()->id_;
            task->send = [&](EchoTask& t, ProbeTaskExecutor& engine) {
                t.probes = echoes(*t.getConnection(), 6);
                for (const auto& probe : t.probes) {
                    // Noted from the built packets because a batch that leaves produces no reports
                    // to read them from.
                    sequences.push_back(icmpOf(*probe)->getSequenceNumber());
                }
                // The hook counts one call per probe, hence the 6 expected below. It captures
                // `hooks` by reference, which is sound because runTask returns only after the task
                // is done.
                engine.sendTaskPacketsOnRing(t.shared_from_this(), t.probes, 2, milliseconds(10),
                                             [&hooks](PacketEntry&) { ++hooks; });
                // No report comes for a batch that left: end a while later.
                engine.scheduleTaskCallback(t.shared_from_this(), milliseconds(500), [&t] { t.finish(); });
            };
            runTask(executor, task);
        });
        EXPECT_EQ(6, hooks);
        EXPECT_TRUE(task->reports.empty()) << "error " << (task->reports.empty() ? 0 : task->reports[0].error);

        // Compares order as well as content: a lost, repeated or swapped echo among the first six
        // fails it.
        EXPECT_EQ(sequences, echoesSeen(*atRouter, id, sequences.size()));
    }
}

TEST_F(PeriodicSendingLab, RingBatchWithAProbeLongerThanAFrameIsRefusedWhole) {
    if (vx::test::runsUnderEmulator()) {
        GTEST_SKIP() << "qemu-user does not emulate PACKET_TX_RING: the transmit ring is tested on x86_64 only";
    }
    u_char routerMac[6] = {};
    ASSERT_TRUE(readRouterMac(routerMac));
    const std::string ifname = lab().client().linkTo("router").ifname;
    auto atRouter = lab().runIn(lab().router(), [] { return std::make_unique<vx::test::PacketSniffer>(); });
    const auto target = lab().target().ipv4();
    std::vector<uint16_t> sent;
    uint16_t id = 0;
    std::shared_ptr<EchoTask> task;
    lab().runIn(lab().client(), [&] {
        ProbeTaskExecutor::setStandaloneMode(true);
        auto executor =
            std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 2, 1, false);
        executor->start();
        task = std::make_shared<EchoTask>(icmpConnection(*executor, target), echoFilter(target));
        // The limit of 200 is what the second probe exceeds, while an echo without payload fits.
        task->useRing(std::make_shared<utils::PacketRingBuffer>(log4cxx::Logger::getLogger("vx.test.ring"), ifname,
                                                                routerMac, 200, 8, false));
        id = task->getConnection()->icmp()->id_;
        task->send = [&](EchoTask& t, ProbeTaskExecutor& engine) {
            // A fitting echo, then one of 300 bytes: the batch goes nowhere.
            std::vector<PacketPtr> refused = echoes(*t.getConnection(), 1);
            net::IcmpHeader* icmp = t.getConnection()->icmp();
            icmp->sequence_ = static_cast<uint16_t>(icmp->sequence_ + 1);
            // 272 payload bytes, 8 of ICMP header and 20 of IPv4 header make the 300.
            const std::vector<u_char> payload(272, 0x5a);
            refused.push_back(t.getConnection()->buildPacket(payload.size(), payload.data()));
            // Confirms the premise of the test. A failure here returns from `send` before the
            // finish is scheduled, and the safety timer then ends the task.
            ASSERT_GT(refused.back()->getBytes().size(), 200u);
            engine.sendTaskPacketsOnRing(t.shared_from_this(), refused, 2, milliseconds(10), {});
            // The next batch finds the ring as it was and leaves.
            t.probes = echoes(*t.getConnection(), 2);
            // These numbers follow the refused ones: from sequence_ 0 the refused batch takes 1
            // and 2, this one 3 and 4. Had the fitting echo slipped out, the router's first two
            // would be 1 and 3.
            for (const auto& probe : t.probes) {
                sent.push_back(icmpOf(*probe)->getSequenceNumber());
            }
            engine.sendTaskPacketsOnRing(t.shared_from_this(), t.probes, 2, milliseconds(10), {});
            engine.scheduleTaskCallback(t.shared_from_this(), milliseconds(500), [&t] { t.finish(); });
        };
        runTask(executor, task);
    });
    // Must be fatal, since the next checks index the first report.
    ASSERT_EQ(1u, task->reports.size()) << "one report for the refused batch, none for the one that left";
    EXPECT_EQ(EMSGSIZE, task->reports[0].error);
    // The report stands for the batch as a whole, so it carries an empty packet rather than the
    // oversized probe.
    EXPECT_TRUE(task->reports[0].packet->getBytes().empty());
    EXPECT_EQ(sent, echoesSeen(*atRouter, id, 2)) << "the router saw an echo of the refused batch";
}

} // namespace
} // namespace vx::ravlet::prober
