// The UDP stream on the real engine with its worker threads, towards a
// receiver on loopback: the engine's counters, which vx-udprate -v prints at
// the end, count the stream's datagrams, whichever way they left.

#include "ThroughputUdpProbeTask.h"

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Loopback.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using vx::ravlet::ThroughputUdpProbeTask;
using vx::ravlet::prober::ProbeTaskExecutor;
using vx::ravlet::prober::ProbeTaskResult;
using Technique = ThroughputUdpProbeTask::Technique;

namespace asio = vx::ravlet::asio;
namespace net = vx::ravlet::net;

// One stream to send, with the technique the task is expected to choose for it from payload and
// rate.
struct Stream {
    const char* name;
    int64_t payload;
    uint64_t rateKbps;
    Technique technique;
};

// One stream for each technique. At 20000 kbit/s, 64-byte payloads make 92-byte IPv4 packets, so
// 2500000 bytes per second need about 27174 datagrams, one every 37 us: too dense for timers. A
// rate of 0 turns pacing off.
const Stream STREAMS[] = {
    {"timer-paced", 1000, 2000, Technique::TIMER},
    {"busy-wait", 64, 20000, Technique::BUSY_WAIT},
    {"unpaced", 200, 0, Technique::UNPACED},
};

class ThroughputUdpEngine : public ::testing::TestWithParam<vx::test::LoopbackFamily> {};

TEST_P(ThroughputUdpEngine, EngineCountersCountTheStreamsDatagrams) {
    const auto& family = GetParam();
    // A receiver that is there, so that no send is refused; nobody reads it.
    const int receiver = ::socket(family.ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    vx::test::LoopbackAddress address(family.ipv4);
    ASSERT_GE(receiver, 0);
    // Closes the receiver on every way out, including the return that a failed ASSERT makes.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeReceiver{receiver};
    ASSERT_EQ(0, ::bind(receiver, address.get(), address.length)) << std::strerror(errno);
    // The kernel's choice of port is known only after the bind; the connection takes its
    // destination port from here.
    ASSERT_TRUE(address.readBoundName(receiver));
    const auto loopback = boost::asio::ip::make_address(family.loopback);

    for (const Stream& s : STREAMS) {
        SCOPED_TRACE(s.name);
        asio::AsioFactory factory;
        auto io = factory.createIoService();
        auto socket = factory.createSocket(io, loopback, 0, false, family.ipv4, false, true, std::string());
        ASSERT_TRUE(socket->open());
        auto work = factory.createWork(io);
        // From here to the join only EXPECT checks are used: a failed ASSERT would return and
        // destroy a joinable thread, which terminates the process. The work object made before
        // keeps run() from returning while nothing is queued.
        std::thread loop([io] { io->run(); });
        auto logger = log4cxx::Logger::getLogger("vx.test.tput_udp");
        // A new executor for each stream, so that its counters hold this stream alone.
        auto executor = std::make_shared<ProbeTaskExecutor>(logger, 2, 1, false);
        executor->start();
        auto connection = std::make_shared<net::Connection>(7, 0, 1700000000);
        connection->setUdp(socket->getLocalPort(), address.port());
        connection->attachSocket(socket);
        connection->layer3_.isIpv6 = !family.ipv4;
        connection->layer3_.sourceAddress = loopback;
        connection->layer3_.destinationAddress = loopback;
        auto task = std::make_shared<ThroughputUdpProbeTask>(logger, connection, s.payload, s.rateKbps,
                                                             boost::posix_time::seconds(1));
        // Guards the table: if the planning thresholds move, a stream could silently test another
        // technique.
        EXPECT_EQ(s.technique, task->getTechnique());
        executor->addProbeTask(task);
        executor->waitForProbeTask(task);
        // The engine stops before its socket closes, and the loop thread is joined last, so
        // nothing still runs when the counters are read.
        executor->stop();
        socket->close();
        work.reset();
        io->stop();
        loop.join();

        const auto result = std::dynamic_pointer_cast<ThroughputUdpProbeTask::Results>(task->getResults());
        ASSERT_TRUE(result);
        // A loaded machine may cut a paced stream short; the counters still
        // count what it sent.
        EXPECT_NE(ProbeTaskResult::CUSTOM_MESSAGE, result->getStatus()) << result->statusText();
        EXPECT_GT(result->packets, 0u);
        const auto& stats = executor->getStats();
        EXPECT_EQ(result->packets, stats.packetsSent.load());
        // Both sides count IP and UDP headers, so a 64-byte payload adds 92 bytes over IPv4 and
        // 112 over IPv6.
        EXPECT_EQ(result->bytes, stats.bytesSent.load());
        EXPECT_EQ(0u, stats.errors.load());
        EXPECT_EQ(0u, stats.packetsReceived.load());
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ThroughputUdpEngine, ::testing::ValuesIn(vx::test::LOOPBACK_FAMILIES));

} // namespace
