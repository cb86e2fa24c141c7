#include "ThroughputUdpProbeTask.h"

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "net/Connection.h"
#include "net/ThroughputUdpProbeHeader.h"
#include "net/UdpHeader.h"
#include "support/FakeEngine.h"
#include "support/LogCapture.h"
#include "support/StubSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using vx::ravlet::ThroughputUdpProbeTask;
using vx::ravlet::net::ThroughputUdpProbeHeader;
using vx::ravlet::prober::ProbeTaskResult;
using vx::test::FakeEngine;
using Technique = ThroughputUdpProbeTask::Technique;

namespace asio = vx::ravlet::asio;
namespace net = vx::ravlet::net;

// A UDP socket that records every datagram. Synchronous sends take `sendCostNs`
// on the test's clock and can be made to fail; asynchronous sends wait until
// the test completes them.
class FakeUdpSocket : public vx::test::StubSocket {
public:
    struct Datagram {
        ThroughputUdpProbeHeader::Fields header;
        bool headerOk = false;
        std::size_t size = 0;
        const void* data = nullptr;
        int64_t timeNs = 0;
        bool zeroPadded = true;
    };
    struct Pending {
        asio::WriteHandler handler;
        std::size_t size;
    };

    int64_t* clockNs = nullptr;
    std::function<int64_t()> clock; ///< when set, stamps the datagrams instead of clockNs
    int64_t sendCostNs = 0;
    int failAfter = -1;              ///< synchronous sends that succeed before they fail; -1 never
    std::function<void()> afterSend; ///< runs after each synchronous send
    std::vector<Datagram> datagrams;
    std::deque<Pending> pending;
    int dscp = -1;
    bool dontFragment = false;
    asio::Endpoint lastDestination;

    void record(const asio::Endpoint& destination, const void* data, std::size_t size) {
        Datagram d;
        const auto* bytes = static_cast<const uint8_t*>(data);
        d.headerOk = ThroughputUdpProbeHeader::read(bytes, size, d.header);
        d.size = size;
        d.data = data;
        d.timeNs = clock ? clock() : clockNs ? *clockNs : 0;
        const std::size_t h = ThroughputUdpProbeHeader::headerSize(d.header.ids64);
        for (std::size_t i = h; i < size; ++i) {
            if (bytes[i] != 0) {
                d.zeroPadded = false;
                break;
            }
        }
        datagrams.push_back(d);
        lastDestination = destination;
    }

    /// Completes the oldest `count` outstanding asynchronous sends (all by default).
    void complete(std::size_t count = SIZE_MAX, boost::system::error_code error = {}) {
        while (count-- > 0 && !pending.empty()) {
            Pending p = pending.front();
            pending.pop_front();
            p.handler(error, error ? 0 : p.size);
        }
    }

    void asyncSendToUdp(const asio::Endpoint& destination, const void* data, size_t size,
                        asio::WriteHandler handler) override {
        record(destination, data, size);
        pending.push_back({handler, size});
    }
    void sendTo(const asio::Endpoint& destination, const void* data, std::size_t size) override {
        if (failAfter == 0) {
            throw boost::system::system_error(boost::asio::error::connection_refused, "send_to");
        }
        if (failAfter > 0) {
            --failAfter;
        }
        record(destination, data, size);
        if (clockNs) {
            *clockNs += sendCostNs;
        }
        if (afterSend) {
            afterSend();
        }
    }
    void setDscp(uint8_t value) override { dscp = value; }
    void setDontFragment(bool value) override { dontFragment = value; }
};

struct LinkSetup {
    bool ipv6 = false;
    int64_t agentId = 5;
    int dscp = 0;
};

std::shared_ptr<net::Connection> makeConnection(const std::shared_ptr<FakeUdpSocket>& socket, LinkSetup setup = {}) {
    auto connection = std::make_shared<net::Connection>(setup.agentId, 0, 1700000000);
    connection->setUdp(40000, 5000);
    connection->attachSocket(socket);
    connection->layer3_.isIpv6 = setup.ipv6;
    connection->layer3_.sourceAddress = boost::asio::ip::make_address(setup.ipv6 ? "2001:db8:1::2" : "198.18.1.2");
    connection->layer3_.destinationAddress = boost::asio::ip::make_address(setup.ipv6 ? "2001:db8:2::2" : "198.18.2.2");
    connection->layer3_.dscp = setup.dscp;
    return connection;
}

log4cxx::LoggerPtr testLogger() { return log4cxx::Logger::getLogger("vx.test.tput_udp"); }

std::shared_ptr<ThroughputUdpProbeTask> makeTask(const std::shared_ptr<FakeUdpSocket>& socket, int64_t payload,
                                                 uint64_t rate, boost::posix_time::time_duration duration,
                                                 LinkSetup setup = {}) {
    auto connection = makeConnection(socket, setup);
    return std::make_shared<ThroughputUdpProbeTask>(testLogger(), connection, payload, rate, duration);
}

ThroughputUdpProbeTask::Results& resultOf(const std::shared_ptr<ThroughputUdpProbeTask>& task) {
    auto result = std::dynamic_pointer_cast<ThroughputUdpProbeTask::Results>(task->getResults());
    EXPECT_TRUE(result);
    return *result;
}

// Every datagram carries a valid header, the sequence numbers run 0..n-1
// with none missing or repeated, and the bytes after the header are zero.
void expectConsecutive(const std::vector<FakeUdpSocket::Datagram>& datagrams, uint64_t plannedCount) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto& d = datagrams[i];
        ASSERT_TRUE(d.headerOk) << "datagram " << i;
        ASSERT_EQ(d.header.sequence, i);
        ASSERT_EQ(d.header.packetCount, plannedCount);
        ASSERT_EQ(d.header.padLength, d.size - ThroughputUdpProbeHeader::headerSize(d.header.ids64));
        ASSERT_TRUE(d.zeroPadded) << "datagram " << i;
    }
}

// ---------------------------------------------------------------------------
// The plan

TEST(ThroughputUdpPlan, CountsRemainderIntervalBurstAndTechnique) {
    struct Case {
        const char* name;
        uint64_t rate;
        int durationS;
        int64_t payload;
        LinkSetup setup;
        uint64_t packets;
        int64_t lastPayload;
        uint64_t bytes;
        int64_t intervalUs;
        uint64_t burst;
        Technique technique;
        std::size_t ring;
    };
    const Case cases[] = {
        {"default stream", 10240, 10, 1400, {}, 8964, 841, 12800000, 1115, 9, Technique::TIMER, 90},
        {"remainder within the overhead", 8, 1, 96, {}, 8, 96, 992, 125000, 1, Technique::TIMER, 10},
        {"remainder datagram longer than the others", 16, 1, 33, {}, 33, 53, 2000, 30303, 1, Technique::TIMER, 10},
        {"one datagram", 1, 10, 1400, {}, 1, 1255, 1250, 10000000, 1, Technique::TIMER, 10},
        {"49 per burst: timers", 3920, 1, 72, {}, 4900, 72, 490000, 204, 49, Technique::TIMER, 490},
        {"50 per burst: busy wait", 3960, 1, 72, {}, 4950, 72, 495000, 202, 50, Technique::BUSY_WAIT, 0},
        {"small datagrams, high rate", 100000, 1, 64, {}, 135870, 57, 12500000, 7, 1429, Technique::BUSY_WAIT, 0},
        {"IPv6 and 64-bit identifiers",
         10240,
         10,
         1400,
         {true, 4294967296LL},
         8840,
         1129,
         12800000,
         1131,
         9,
         Technique::TIMER,
         90},
        {"unpaced", 0, 10, 1400, {}, 0, 1400, 0, -1, 0, Technique::UNPACED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = std::make_shared<FakeUdpSocket>();
        auto task = makeTask(socket, c.payload, c.rate, seconds(c.durationS), c.setup);
        EXPECT_EQ(task->getPacketCount(), c.packets);
        EXPECT_EQ(task->getLastPayloadSize(), c.lastPayload);
        EXPECT_EQ(task->getByteCount(), c.bytes);
        if (c.intervalUs >= 0) {
            EXPECT_EQ(task->getInterval().total_microseconds(), c.intervalUs);
        } else {
            EXPECT_TRUE(task->getInterval().is_not_a_date_time());
        }
        EXPECT_EQ(task->getBurstSize(), c.burst);
        EXPECT_EQ(task->getTechnique(), c.technique);
        EXPECT_EQ(task->getSendBuffers().size(), c.ring);
        EXPECT_EQ(task->getPacketSize(), c.payload + (c.setup.ipv6 ? 48 : 28));
    }
}

TEST(ThroughputUdpPlan, PayloadSizeLimits) {
    struct Case {
        int64_t payload;
        LinkSetup setup;
        const char* error; ///< nullptr: accepted
    };
    const Case cases[] = {
        {32, {}, "Packet size too small"},
        {33, {}, nullptr},
        {48, {false, 4294967296LL}, "Packet size too small"},
        {49, {false, 4294967296LL}, nullptr},
        {-1, {}, "Packet size too large"},
        {65507, {}, nullptr},
        {65508, {}, "Packet size too large"},
        {65527, {true}, nullptr},
        {65528, {true}, "Packet size too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        auto socket = std::make_shared<FakeUdpSocket>();
        if (c.error == nullptr) {
            EXPECT_NO_THROW(makeTask(socket, c.payload, 1000, seconds(1), c.setup));
            continue;
        }
        try {
            makeTask(socket, c.payload, 1000, seconds(1), c.setup);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(ThroughputUdpPlan, SocketGetsDscpAndDontFragmentAlsoWhenUnpaced) {
    for (uint64_t rate : {0, 1000}) {
        auto socket = std::make_shared<FakeUdpSocket>();
        LinkSetup setup;
        setup.dscp = 46;
        makeTask(socket, 100, rate, seconds(1), setup);
        EXPECT_EQ(socket->dscp, 46);
        EXPECT_TRUE(socket->dontFragment);
    }
}

TEST(ThroughputUdpPlan, ConnectionWithoutSocketIsRefused) {
    auto connection = makeConnection(nullptr);
    EXPECT_THROW(ThroughputUdpProbeTask(testLogger(), connection, 100, 1000, seconds(1)), std::runtime_error);
}

TEST(ThroughputUdpPlan, RingIsBuiltOnceWithTheHeaderInEveryBuffer) {
    auto socket = std::make_shared<FakeUdpSocket>();
    auto task = makeTask(socket, 33, 16, seconds(1)); // remainder datagram of 53 bytes
    ASSERT_EQ(task->getSendBuffers().size(), 10u);
    for (const auto& buffer : task->getSendBuffers()) {
        EXPECT_GE(buffer.size(), 53u); // large enough for the longest datagram
        ThroughputUdpProbeHeader::Fields f;
        ASSERT_TRUE(ThroughputUdpProbeHeader::read(buffer.data(), buffer.size(), f));
        EXPECT_EQ(f.agentId, 5);
        EXPECT_EQ(f.round, 1700000000);
        EXPECT_EQ(f.packetCount, 33u);
        EXPECT_EQ(f.durationSeconds, 1);
    }
}

// ---------------------------------------------------------------------------
// Results

TEST(ThroughputUdpResults, SummaryTexts) {
    const asio::Endpoint a("198.18.1.2", 40000, 1, 3), b("198.18.2.2", 5000, 1, 3);
    struct Case {
        uint64_t packets;
        uint64_t bytes;
        boost::posix_time::time_duration elapsed;
        const char* text;
    };
    const Case cases[] = {
        {8964, 12800000, milliseconds(10000), "8964 pkts @ 10.2 mbps (1.1 ms); 10000 ms;"},
        {0, 0, boost::posix_time::not_a_date_time, "0 pkts @ N/A; N/A;"},
        {1, 1428, boost::posix_time::microseconds(0), "1 pkts @ N/A; 0 ms;"},
        {2, 2856, boost::posix_time::microseconds(999), "2 pkts @ N/A; 0 ms;"},
        {100, 142800, boost::posix_time::microseconds(1999), "100 pkts @ 1142.4 mbps (0.0 ms); 1 ms;"},
    };
    for (const Case& c : cases) {
        ThroughputUdpProbeTask::Results r(a, b, c.packets, c.bytes, 1428, c.elapsed);
        EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
        EXPECT_EQ(r.summary(), c.text);
        EXPECT_EQ(r.report(), std::string(c.text) + "\n");
        EXPECT_NO_THROW(r.validate());
    }
}

// ---------------------------------------------------------------------------
// Timer pacing

class TimerPacing : public ::testing::Test {
protected:
    void SetUp() override {
        engine = FakeEngine::create();
        socket = std::make_shared<FakeUdpSocket>();
    }

    // Outstanding sends hold the task, and the task holds the socket.
    void TearDown() override { socket->pending.clear(); }

    void prepare(const std::shared_ptr<ThroughputUdpProbeTask>& t) {
        task = t;
        // Weak: the engine holds the task, which holds its clock.
        std::weak_ptr<FakeEngine> weak = engine;
        ThroughputUdpProbeTask::Clock clock;
        clock.now = [weak] {
            const auto e = weak.lock();
            return e ? e->monotonicNow().total_microseconds() * 1000 : 0;
        };
        clock.waitUntil = [](int64_t target) {
            ADD_FAILURE() << "timer pacing does not spin";
            return target;
        };
        task->setClock(clock);
        socket->clock = clock.now;
        engine->addProbeTask(task);
        engine->runReady();
    }

    /// Runs the stream to its end, completing every send at once; bounded.
    void runCompletingSends(boost::posix_time::time_duration step = milliseconds(1), int maxSteps = 20000) {
        for (int i = 0; i < maxSteps && !engine->isDone(task); ++i) {
            socket->complete();
            engine->runReady();
            if (!engine->isDone(task)) {
                engine->advance(step);
            }
        }
    }

    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<FakeUdpSocket> socket;
    std::shared_ptr<ThroughputUdpProbeTask> task;
};

TEST_F(TimerPacing, SendsThePlannedStreamInBurstsAndReportsIt) {
    // 1024 kbit/s for 2 s of 1400-byte payloads: 179 full datagrams and a 393-byte remainder.
    prepare(makeTask(socket, 1400, 1024, seconds(2)));
    runCompletingSends();
    ASSERT_TRUE(engine->isDone(task));

    ASSERT_EQ(socket->datagrams.size(), 180u);
    expectConsecutive(socket->datagrams, 180);
    EXPECT_EQ(socket->datagrams.back().size, 393u);
    EXPECT_EQ(socket->datagrams.front().size, 1400u);
    EXPECT_EQ(socket->lastDestination, asio::Endpoint("198.18.2.2", 5000, 1, 3));

    // Every datagram left from a buffer of the ring: nothing allocated per datagram.
    std::set<const void*> ring;
    for (const auto& b : task->getSendBuffers()) {
        ring.insert(b.data());
    }
    for (const auto& d : socket->datagrams) {
        ASSERT_EQ(ring.count(d.data), 1u);
    }

    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    EXPECT_EQ(r.packets, 180u);
    // What went out: 179 full datagrams and the 393-byte one, headers included.
    EXPECT_EQ(r.bytes, 179u * 1428 + 421);
    EXPECT_EQ(r.packetSize, 1428);
    // The last datagram leaves about one interval before the end of the 2 s.
    EXPECT_GE(r.elapsed, milliseconds(1970));
    EXPECT_LE(r.elapsed, milliseconds(2000));
    // Spread evenly: no second of the stream carries much more than half of it.
    const int64_t t0 = socket->datagrams.front().timeNs;
    int firstSecond = 0;
    for (const auto& d : socket->datagrams) {
        firstSecond += d.timeNs - t0 < 1000000000LL ? 1 : 0;
    }
    EXPECT_NEAR(firstSecond, 90, 2);
}

TEST_F(TimerPacing, BurstsOfSeveralDatagramsKeepTheRate) {
    // 10240 kbit/s: bursts of 9 every ~10 ms.
    prepare(makeTask(socket, 1400, 10240, seconds(1)));
    EXPECT_EQ(socket->datagrams.size(), 9u); // the first burst leaves at once
    runCompletingSends();
    ASSERT_TRUE(engine->isDone(task));
    ASSERT_EQ(socket->datagrams.size(), 897u);
    expectConsecutive(socket->datagrams, 897);
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    EXPECT_EQ(r.bytes, 896u * 1428 + (task->getLastPayloadSize() + 28));
    EXPECT_GE(r.elapsed, milliseconds(980));
    EXPECT_LE(r.elapsed, milliseconds(1000));
}

TEST_F(TimerPacing, FullRingWaitsForCompletionsAndLosesNoDatagram) {
    prepare(makeTask(socket, 1400, 10240, seconds(1))); // ring of 90
    socket->complete(1);                                // datagram 0 done: the stream's start
    // Without completions the ring runs dry after 90 datagrams.
    for (int i = 0; i < 300; ++i) {
        engine->advance(milliseconds(1));
    }
    EXPECT_EQ(socket->datagrams.size(), 91u);
    EXPECT_FALSE(engine->isDone(task));
    runCompletingSends();
    ASSERT_TRUE(engine->isDone(task));
    ASSERT_EQ(socket->datagrams.size(), 897u);
    expectConsecutive(socket->datagrams, 897);
    EXPECT_EQ(resultOf(task).packets, 897u);
}

TEST_F(TimerPacing, FullRingWarnsAtMostOncePerSecondWithACount) {
    vx::test::LogCapture log("vx.test.tput_udp.ring");
    auto connection = makeConnection(socket);
    prepare(std::make_shared<ThroughputUdpProbeTask>(log.logger(), connection, 1400, 10240, seconds(5)));
    socket->complete(1);
    // The ring runs dry after about 100 ms; retries every 50 us from then on.
    for (int i = 0; i < 1500; ++i) {
        engine->advance(milliseconds(1));
    }
    std::vector<std::string> warnings;
    for (const auto& m : log.messages()) {
        if (m.find("No buffers available, retrying in 50us") != std::string::npos) {
            warnings.push_back(m);
        }
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("(1 times since the last warning)"), std::string::npos) << warnings[0];
    // The second one counts the retries of the second between them: 20 per millisecond.
    EXPECT_NE(warnings[1].find("(2000"), std::string::npos) << warnings[1];
    socket->complete();
    engine->runReady();
}

TEST_F(TimerPacing, OneDatagramStreamEndsAtItsCompletion) {
    prepare(makeTask(socket, 1400, 1, seconds(10)));
    ASSERT_EQ(socket->datagrams.size(), 1u);
    EXPECT_EQ(socket->datagrams[0].size, 1255u);
    engine->advance(milliseconds(3));
    socket->complete();
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    EXPECT_EQ(r.summary(), "1 pkts @ N/A; 0 ms;");
}

TEST_F(TimerPacing, HardDeadlineReportsWhatWasSentAsUnreachableRate) {
    prepare(makeTask(socket, 1400, 10240, seconds(1)));
    socket->complete(5);
    engine->advance(milliseconds(3999));
    EXPECT_FALSE(engine->isDone(task));
    engine->advance(milliseconds(2));
    ASSERT_TRUE(engine->isDone(task));
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::UNREACHABLE_TX_RATE);
    EXPECT_EQ(r.packets, 5u);
    EXPECT_EQ(r.bytes, 5u * 1428);
    // Completions after the end change nothing.
    socket->complete();
    engine->runReady();
    EXPECT_EQ(r.packets, 5u);
}

TEST_F(TimerPacing, FailedSendEndsTheStreamWithTheError) {
    prepare(makeTask(socket, 1400, 10240, seconds(1)));
    socket->complete(3);
    socket->complete(1, boost::asio::error::host_unreachable);
    engine->runReady();
    ASSERT_TRUE(engine->isDone(task));
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
    EXPECT_EQ(r.getMessage().rfind("Failed writing to socket: ", 0), 0u) << r.getMessage();
    EXPECT_EQ(r.packets, 3u);
    socket->complete();
    engine->runReady();
    engine->advance(seconds(5));
    EXPECT_EQ(r.packets, 3u);
}

// However a paced stream ends, its end takes its timers back (the next burst
// or a retry, and its end at the latest): no wait of the engine holds the
// ended task until its stream's duration and 3 s have passed.
TEST_F(TimerPacing, AStreamEndedEarlyLeavesNoTimerBehind) {
    struct Case {
        const char* name;
        std::function<void()> end;
        ProbeTaskResult::Status status;
    };
    const Case cases[] = {
        {"the engine's end (a signal)", [this] { engine->endTask(task); }, ProbeTaskResult::CUSTOM_MESSAGE},
        {"a refused send", [this] { socket->complete(1, boost::asio::error::connection_refused); },
         ProbeTaskResult::CUSTOM_MESSAGE},
        {"the engine's end while the ring is full",
         [this] {
             for (int i = 0; i < 200; ++i) {
                 engine->advance(milliseconds(1)); // no completions: retries every 50 us
             }
             engine->endTask(task);
         },
         ProbeTaskResult::CUSTOM_MESSAGE},
        {"its own end at the latest, a retry due", [this] { engine->advance(seconds(1 + 3)); },
         ProbeTaskResult::UNREACHABLE_TX_RATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        prepare(makeTask(socket, 1400, 10240, seconds(1)));
        socket->complete(3); // the stream has begun: its next burst is due
        engine->runReady();
        ASSERT_GE(engine->pendingTimerCount(), 2u);
        c.end();
        engine->runReady();
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(resultOf(task).getStatus(), c.status);
        EXPECT_EQ(engine->pendingTimerCount(), 0u);
        TearDown();
    }
}

TEST_F(TimerPacing, AbortReasonBecomesTheMessage) {
    prepare(makeTask(socket, 1400, 10240, seconds(1)));
    task->abort("stopped");
    ASSERT_TRUE(engine->isDone(task));
    EXPECT_EQ(resultOf(task).getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
    EXPECT_EQ(resultOf(task).getMessage(), "stopped");
}

// ---------------------------------------------------------------------------
// Busy-wait pacing and unpaced sending, on a test clock that only the sends
// and the waits move.

class SyncSending : public ::testing::Test {
protected:
    void run(const std::shared_ptr<ThroughputUdpProbeTask>& t, int64_t sendCostNs) {
        task = t;
        socket->clockNs = &nowNs;
        socket->sendCostNs = sendCostNs;
        ThroughputUdpProbeTask::Clock clock;
        clock.now = [this] { return nowNs; };
        clock.waitUntil = [this](int64_t target) {
            ++waits;
            slacks.insert(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
            if (target > nowNs) {
                nowNs = target;
            }
            return nowNs;
        };
        task->setClock(clock);
        engine->addProbeTask(task);
        engine->runReady();
        ASSERT_TRUE(engine->isDone(task));
    }

    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    std::shared_ptr<FakeUdpSocket> socket = std::make_shared<FakeUdpSocket>();
    std::shared_ptr<ThroughputUdpProbeTask> task;
    int64_t nowNs = 5000000000LL;
    int waits = 0;
    /// The thread's timer slack at each wait.
    std::set<long> slacks;
};

TEST_F(SyncSending, BusyWaitSendsDatagramIAtStartPlusIDurationOverCount) {
    run(makeTask(socket, 64, 100000, seconds(1)), 1000);
    const uint64_t n = 135870;
    ASSERT_EQ(socket->datagrams.size(), n);
    expectConsecutive(socket->datagrams, n);
    const int64_t start = socket->datagrams[0].timeNs;
    for (uint64_t i = 0; i < n; ++i) {
        const auto& d = socket->datagrams[i];
        ASSERT_EQ(d.size, 64u) << i; // the last one too
        ASSERT_EQ(d.timeNs, start + static_cast<int64_t>(i * 1000000000ULL / n)) << i;
    }
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    EXPECT_EQ(r.packets, n);
    EXPECT_EQ(r.bytes, n * 92);
    EXPECT_EQ(r.elapsed.total_microseconds(), (socket->datagrams.back().timeNs - start) / 1000);
}

// Sleeps end when asked, not up to the default 50 us later, while the stream
// runs; the thread gets its own slack back afterwards.
TEST_F(SyncSending, BusyWaitWaitsWithATightTimerSlackAndRestoresTheThreads) {
    const long before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (before <= 1) {
        GTEST_SKIP() << "this thread's timer slack is " << before << " already (a real-time thread?)";
    }
    run(makeTask(socket, 64, 100000, seconds(1)), 1000);
    EXPECT_EQ(slacks, std::set<long>{1});
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
}

TEST_F(SyncSending, BusyWaitThatFallsBehindStopsShortAndSaysSo) {
    // Each send takes 20 us, the plan needs one every 7.4 us.
    run(makeTask(socket, 64, 100000, seconds(1)), 20000);
    const std::size_t sent = socket->datagrams.size();
    EXPECT_LT(sent, 135870u);
    EXPECT_NEAR(static_cast<double>(sent), 1.2e9 / 20000, 2); // stops 200 ms past the duration
    expectConsecutive(socket->datagrams, 135870);
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::UNREACHABLE_TX_RATE);
    EXPECT_EQ(r.packets, sent);
    EXPECT_EQ(r.bytes, sent * 92);
}

TEST_F(SyncSending, BusyWaitSendErrorEndsTheStreamWithIt) {
    socket->failAfter = 100;
    run(makeTask(socket, 64, 100000, seconds(1)), 1000);
    auto& r = resultOf(task);
    EXPECT_EQ(r.packets, 100u);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
    EXPECT_EQ(r.getMessage().rfind("Error writing to socket: ", 0), 0u) << r.getMessage();
}

TEST_F(SyncSending, UnpacedSendsUntilTheDurationHasPassedAndCountsWhatItSent) {
    run(makeTask(socket, 200, 0, seconds(1)), 100000); // 100 us per send
    const std::size_t sent = socket->datagrams.size();
    EXPECT_GE(sent, 10000u);
    EXPECT_LE(sent, 10011u);
    expectConsecutive(socket->datagrams, 0); // an unpaced header plans no count
    EXPECT_EQ(waits, 0);
    auto& r = resultOf(task);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::SUCCESS);
    EXPECT_EQ(r.packets, sent);
    EXPECT_EQ(r.bytes, sent * 228);
    EXPECT_GE(r.elapsed, seconds(1));
    EXPECT_LE(r.elapsed, milliseconds(1002));
}

TEST_F(SyncSending, UnpacedSendErrorReportsTheError) {
    socket->failAfter = 7;
    run(makeTask(socket, 200, 0, seconds(1)), 1000);
    auto& r = resultOf(task);
    EXPECT_EQ(r.packets, 7u);
    EXPECT_EQ(r.getStatus(), ProbeTaskResult::CUSTOM_MESSAGE);
}

// The -v line of a stream that ended short says what was sent of what the
// stream was to send: a paced stream its planned datagrams, an unpaced one
// (which plans no count) the time it ran of its duration.
TEST_F(SyncSending, AStreamEndedShortSaysWhatItSentOfWhatItWasToSend) {
    const struct {
        const char* name;
        uint64_t rate;
        bool stopped; ///< stopped by the engine after 100 datagrams; else its 101st send fails
        std::string line;
    } cases[] = {
        {"unpaced, stopped", 0, true, R"(100 datagrams sent in (\d+) of 30000 planned ms)"},
        {"unpaced, a failed send", 0, false, R"(100 datagrams sent in (\d+) of 30000 planned ms)"},
        {"busy wait, stopped", 5000, true, R"(100 of 203805 planned datagrams sent)"},
        {"busy wait, a failed send", 5000, false, R"(100 of 203805 planned datagrams sent)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = FakeEngine::create();
        socket = std::make_shared<FakeUdpSocket>();
        vx::test::LogCapture log("vx.test.tput_udp.short");
        auto connection = makeConnection(socket);
        auto stream = std::make_shared<ThroughputUdpProbeTask>(log.logger(), connection, 64, c.rate, seconds(30));
        if (c.stopped) {
            socket->afterSend = [this] {
                if (socket->datagrams.size() == 100) {
                    engine->finishAllTasks();
                }
            };
        } else {
            socket->failAfter = 100;
        }
        run(stream, 100000);
        ASSERT_EQ(socket->datagrams.size(), 100u);
        const std::regex expected(R"(Stream ended after 100 pkts @ [^;]*; (\d+) ms; )" + c.line);
        std::string said;
        for (const auto& m : log.messages()) {
            said += m.find("Stream ended after") != std::string::npos ? m : std::string();
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_search(said, match, expected)) << said;
        if (c.rate == 0) {
            EXPECT_EQ(match[1], match[2]) << said; // the time it ran, as the summary has it
        }
        socket->afterSend = nullptr;
    }
}

TEST_F(SyncSending, IdentifiersAbove32BitsSelectTheLongHeader) {
    LinkSetup setup;
    setup.agentId = 4294967296LL;
    run(makeTask(socket, 49, 0, seconds(0), setup), 1000);
    ASSERT_FALSE(socket->datagrams.empty());
    EXPECT_TRUE(socket->datagrams[0].header.ids64);
    EXPECT_EQ(socket->datagrams[0].header.agentId, 4294967296LL);
    EXPECT_EQ(socket->datagrams[0].header.padLength, 0);
}

// ---------------------------------------------------------------------------
// A real kernel socket on loopback: the synchronous techniques hand it
// batches of datagrams. The receiver has a buffer any user may ask for and
// is emptied at every reading of the test's clock: the task reads its clock
// at least once per batch, and one batch fits the buffer many times over.

class LoopbackSending : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(receiver, 0);
        // Below the kernel's default limit for unprivileged sockets (212992):
        // the same buffer for root and for any other user.
        const int buffer = 200 * 1024;
        ASSERT_EQ(setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        // Where the kernel offers it (qemu-user does not), each read also says
        // how many datagrams the full buffer dropped, so that a drop is named
        // as such; without it a drop still shows as a gap in the numbering.
        const int overflows = 1;
        static_cast<void>(setsockopt(receiver, SOL_SOCKET, SO_RXQ_OVFL, &overflows, sizeof overflows));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);

        const auto loopback = boost::asio::ip::make_address("127.0.0.1");
        socket = factory.createSocket(io, loopback, 0, false, true, false, true, std::string());
        ASSERT_TRUE(socket->open());
        connection = std::make_shared<net::Connection>(5, 0, 1700000000);
        connection->setUdp(socket->getLocalPort(), port);
        connection->attachSocket(socket);
        connection->layer3_.sourceAddress = loopback;
        connection->layer3_.destinationAddress = loopback;
    }
    void TearDown() override {
        if (socket) {
            socket->close();
        }
        if (receiver >= 0) {
            close(receiver);
        }
    }

    /// Runs the task to its end on the given clock, which empties the
    /// receiver at each reading.
    void run(const std::shared_ptr<ThroughputUdpProbeTask>& task, ThroughputUdpProbeTask::Clock clock) {
        clock.now = [this, now = std::move(clock.now)] {
            drain();
            return now();
        };
        task->setClock(std::move(clock));
        auto engine = FakeEngine::create();
        engine->addProbeTask(task);
        engine->runReady();
        ASSERT_TRUE(engine->isDone(task));
        EXPECT_EQ(resultOf(task).getStatus(), ProbeTaskResult::SUCCESS) << resultOf(task).statusText();
    }

    /// The datagrams waiting at the receiver are numbered 0, 1, 2, ... in
    /// arrival order; returns how many there are.
    std::size_t receivedInOrder() {
        const auto sequences = received();
        for (std::size_t i = 0; i < sequences.size(); ++i) {
            EXPECT_EQ(sequences[i], i);
            if (sequences[i] != i) {
                break;
            }
        }
        return sequences.size();
    }

    /// Sequence numbers of every datagram that arrived at the receiver, in
    /// arrival order; none may have been dropped for want of room.
    std::vector<uint64_t> received() {
        drain();
        EXPECT_EQ(dropped, 0u) << "datagrams the receiver had no room for";
        return sequences;
    }

    /// Reads every datagram waiting at the receiver.
    void drain() {
        uint8_t data[2048];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        for (;;) {
            iovec vector{data, sizeof data};
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(receiver, &message, MSG_DONTWAIT);
            if (n < 0) {
                return;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                }
            }
            ThroughputUdpProbeHeader::Fields fields;
            EXPECT_TRUE(ThroughputUdpProbeHeader::read(data, static_cast<std::size_t>(n), fields));
            sequences.push_back(fields.sequence);
        }
    }

    asio::AsioFactory factory;
    asio::IIoServicePtr io = factory.createIoService();
    asio::ISocketPtr socket;
    std::shared_ptr<net::Connection> connection;
    int receiver = -1;
    uint16_t port = 0;
    std::vector<uint64_t> sequences; ///< of the datagrams read so far
    uint32_t dropped = 0;            ///< by the receiver's socket, as of the last datagram read
};

TEST_F(LoopbackSending, LateBusyWaitStreamCatchesUpInOrderWithBatches) {
    // 5000 datagrams of 64 bytes in 1 s: one every 200 us. Every clock
    // reading moves 600 us on, so each step finds three datagrams due; sent
    // one by one the stream would fall behind and stop short.
    auto task = std::make_shared<ThroughputUdpProbeTask>(testLogger(), connection, 64, 3680, seconds(1));
    ASSERT_EQ(task->getTechnique(), Technique::BUSY_WAIT);
    ASSERT_EQ(task->getPacketCount(), 5000u);
    int64_t now = 1000000000;
    int reads = 0;
    ThroughputUdpProbeTask::Clock clock;
    clock.now = [&] {
        ++reads;
        now += 600000;
        return now;
    };
    clock.waitUntil = [&](int64_t target) { return now = std::max(now, target); };
    run(task, clock);

    EXPECT_EQ(resultOf(task).packets, 5000u);
    EXPECT_LT(reads, 2000); // about one reading per three datagrams
    EXPECT_EQ(receivedInOrder(), 5000u);
}

TEST_F(LoopbackSending, BusyWaitSendsInGroupsWhenOneSendTakesMostOfAnInterval) {
    // One datagram every 200 us; every clock reading comes 190 us after the
    // previous one, as when each send takes 95 % of an interval. Sent one by
    // one the stream would run behind all the time; in groups each call has
    // room. A group leaves when its last datagram is due: every wait ends at
    // a due time, none before it.
    auto task = std::make_shared<ThroughputUdpProbeTask>(testLogger(), connection, 64, 3680, seconds(1));
    ASSERT_EQ(task->getTechnique(), Technique::BUSY_WAIT);
    const int64_t n = 5000;
    const int64_t durationNs = 1000000000;
    ASSERT_EQ(task->getPacketCount(), static_cast<uint64_t>(n));
    int64_t now = 1000000000;
    int64_t start = -1;
    std::vector<int64_t> targets;
    ThroughputUdpProbeTask::Clock clock;
    clock.now = [&] {
        now += 190000;
        if (start < 0) {
            start = now;
        }
        return now;
    };
    clock.waitUntil = [&](int64_t target) {
        targets.push_back(target);
        return now = std::max(now, target);
    };
    run(task, clock);

    EXPECT_EQ(resultOf(task).packets, static_cast<uint64_t>(n));
    EXPECT_EQ(receivedInOrder(), static_cast<std::size_t>(n));
    EXPECT_LT(targets.size(), static_cast<std::size_t>(n * 6 / 10)); // groups of two or more
    EXPECT_GT(targets.size(), static_cast<std::size_t>(n / 4));      // and no larger than need be
    int64_t last = 0;
    for (const int64_t target : targets) {
        // The first datagram due at or after the target must be due exactly then.
        const int64_t i = ((target - start) * n + durationNs - 1) / durationNs;
        ASSERT_EQ(start + i * durationNs / n, target);
        ASSERT_GT(target, last);
        last = target;
    }
    EXPECT_EQ(last, start + (n - 1) * durationNs / n); // the stream's last datagram on time
}

// One datagram every 200 us; a send costs 1 us as a rule. Neither waits that
// end late (the scheduler took the CPU during the spin) nor a send that now
// and then takes 190 us (the kernel finishing other work) say that the
// socket cannot keep up: the datagrams still go one per call, each waited
// for on its own. A group would hold back every datagram after it by its size.
struct OneByOneCase {
    const char* name;
    int lateWakeEvery;    ///< waits: four in a row of every so many end 180 us late (0: none)
    int slowReadingEvery; ///< clock readings: one in so many comes 190 us after the previous (0: none)
};

class BusyWaitOneByOne : public LoopbackSending, public ::testing::WithParamInterface<OneByOneCase> {};

TEST_P(BusyWaitOneByOne, WhereOneSendFitsAnIntervalAsARule) {
    const OneByOneCase c = GetParam();
    auto task = std::make_shared<ThroughputUdpProbeTask>(testLogger(), connection, 64, 3680, seconds(1));
    ASSERT_EQ(task->getTechnique(), Technique::BUSY_WAIT);
    const uint64_t n = task->getPacketCount();
    int64_t now = 1000000000;
    uint64_t waits = 0;
    uint64_t readings = 0;
    ThroughputUdpProbeTask::Clock clock;
    clock.now = [&] {
        ++readings;
        return now += c.slowReadingEvery != 0 && readings % c.slowReadingEvery == 0 ? 190000 : 1000;
    };
    clock.waitUntil = [&](int64_t target) {
        ++waits;
        const bool late = c.lateWakeEvery != 0 && waits % c.lateWakeEvery < 4;
        return now = std::max(now, target) + (late ? 180000 : 0);
    };
    run(task, clock);

    EXPECT_EQ(resultOf(task).packets, n);
    EXPECT_EQ(receivedInOrder(), n);
    EXPECT_EQ(waits, n - 1); // every datagram after the first waited for alone
}

INSTANTIATE_TEST_SUITE_P(Busy, BusyWaitOneByOne,
                         ::testing::Values(OneByOneCase{"lateWakeUpsFourInARow", 10, 0},
                                           OneByOneCase{"aSlowSendNowAndThen", 0, 3}),
                         [](const ::testing::TestParamInfo<OneByOneCase>& info) { return info.param.name; });

TEST_F(LoopbackSending, UnpacedStreamCountsEveryDatagramItSentInOrder) {
    auto task = std::make_shared<ThroughputUdpProbeTask>(testLogger(), connection, 100, 0, seconds(1));
    int64_t now = 1000000000;
    ThroughputUdpProbeTask::Clock clock;
    clock.now = [&] { return now += 20000000; }; // 50 readings to the end
    clock.waitUntil = [](int64_t target) { return target; };
    run(task, clock);

    const std::size_t arrived = receivedInOrder();
    EXPECT_EQ(resultOf(task).packets, arrived);
    EXPECT_GT(arrived, 100u); // more than one datagram per reading
}

} // namespace
