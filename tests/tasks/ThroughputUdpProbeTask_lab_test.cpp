// The UDP throughput task and vx-udprate in the namespace lab: the sender in
// the client, a receiver in the target that counts the datagrams and checks
// the probe header of each one.

#include "ThroughputUdpProbeTask.h"
#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/Socket.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/ThroughputUdpProbeHeader.h"
#include "net/UdpHeader.h"
#include "prober/ProbeTaskExecutor.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::ravlet::ThroughputUdpProbeTask;
using vx::ravlet::net::ThroughputUdpProbeHeader;
using vx::ravlet::prober::ProbeTaskResult;

namespace asio = vx::ravlet::asio;
namespace net = vx::ravlet::net;

constexpr uint16_t PORT = 5001;

/// What the receiver saw.
struct Tally {
    uint64_t datagrams = 0;
    uint64_t bytes = 0; ///< UDP payload bytes
    uint64_t badHeaders = 0;
    uint64_t duplicates = 0;
    uint64_t maxSequence = 0;
    std::vector<uint8_t> seen; ///< by sequence number
    std::set<std::size_t> sizes;
    std::set<uint64_t> plannedCounts;
    std::set<int64_t> agentIds;
    std::set<int> markers;
    std::set<uint16_t> sourcePorts;

    uint64_t missingBelow(uint64_t n) const {
        uint64_t missing = 0;
        for (uint64_t i = 0; i < n; ++i) {
            missing += (i < seen.size() && seen[i]) ? 0 : 1;
        }
        return missing;
    }
};

/// A UDP receiver on the target's address; `ready` is set once it is bound.
/// It reads until the sender is `done` and then nothing arrived for `drain`
/// (what a token bucket still holds trickles in meanwhile), so a sender that
/// a busy machine holds up mid-stream does not end it early; `limit` only
/// keeps a broken test from hanging.
Tally receive(const boost::asio::ip::address& address, std::promise<void>& ready, std::shared_future<void> done,
              std::chrono::milliseconds drain, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    Tally tally;
    const bool v6 = address.is_v6();
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        ready.set_value();
        throw std::runtime_error("receiver socket");
    }
    const int buffer = 256 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    const boost::asio::ip::udp::endpoint local(address, PORT);
    if (bind(fd, local.data(), local.size()) != 0) {
        close(fd);
        ready.set_value();
        throw std::runtime_error("receiver bind");
    }
    ready.set_value();

    std::vector<uint8_t> data(65536);
    const auto started = std::chrono::steady_clock::now();
    auto last = started; ///< the latest datagram, or the sender's end if later
    bool senderDone = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!senderDone && done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            senderDone = true;
            last = std::max(last, now);
        }
        if (now - started > limit || (senderDone && now - last > drain)) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                recvfrom(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                break;
            }
            tally.sourcePorts.insert(ntohs(from.ss_family == AF_INET6
                                               ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&from)->sin_port));
            last = std::chrono::steady_clock::now();
            ++tally.datagrams;
            tally.bytes += static_cast<uint64_t>(n);
            tally.sizes.insert(static_cast<std::size_t>(n));
            ThroughputUdpProbeHeader::Fields f;
            if (!ThroughputUdpProbeHeader::read(data.data(), static_cast<std::size_t>(n), f) ||
                f.padLength != n - static_cast<ssize_t>(ThroughputUdpProbeHeader::headerSize(f.ids64)) ||
                f.sequence > 50000000) {
                ++tally.badHeaders;
                continue;
            }
            tally.markers.insert(data[ThroughputUdpProbeHeader::MARKER_OFFSET]);
            tally.plannedCounts.insert(f.packetCount);
            tally.agentIds.insert(f.agentId);
            if (f.sequence >= tally.seen.size()) {
                tally.seen.resize(f.sequence + 1, 0);
            }
            if (tally.seen[f.sequence]) {
                ++tally.duplicates;
            }
            tally.seen[f.sequence] = 1;
            tally.maxSequence = std::max(tally.maxSequence, f.sequence);
        }
    }
    close(fd);
    return tally;
}

/// A receive() in the target while the test sends. finish() tells it that
/// the sender is done and returns what it saw; leaving the scope without
/// finish() (a failed assertion, an exception) ends it as well.
class Receiver {
public:
    Receiver(const vx::lab::Lab& lab, const boost::asio::ip::address& target, std::chrono::milliseconds drain) {
        std::promise<void> ready;
        auto bound = ready.get_future();
        tally_ = lab.asyncIn(lab.target(), [&ready, target, drain, done = done_.get_future().share()] {
            return receive(target, ready, done, drain);
        });
        bound.wait();
    }
    ~Receiver() { senderDone(); } // before the future's destructor joins the receiving thread
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    Tally finish() {
        senderDone();
        return tally_.get();
    }

private:
    void senderDone() {
        if (!finished_) {
            finished_ = true;
            done_.set_value();
        }
    }

    std::promise<void> done_;
    bool finished_ = false;
    std::future<Tally> tally_;
};

// How long the receiver goes on reading once the sender is done: datagrams
// already sent are in the lab's queues or the receiver's socket by then.
constexpr std::chrono::milliseconds DRAIN(1000);

struct Stream {
    const char* name;
    int64_t payload;
    uint64_t rateKbps;
    int seconds;
    ThroughputUdpProbeTask::Technique technique;
};

const Stream STREAMS[] = {
    {"timer-paced", 1000, 2000, 2, ThroughputUdpProbeTask::Technique::TIMER},
    {"busy-wait", 64, 20000, 1, ThroughputUdpProbeTask::Technique::BUSY_WAIT},
    {"unpaced", 200, 0, 1, ThroughputUdpProbeTask::Technique::UNPACED},
};

class ThroughputUdpLab : public vx::lab::LabSuite {
protected:
    static void SetUpTestSuite() {
        vx::lab::LabOptions options;
        options.mtu = 1500;
        buildLab(options);
    }

    struct Outcome {
        std::shared_ptr<ThroughputUdpProbeTask::Results> result;
        ThroughputUdpProbeTask::Technique technique;
        uint64_t plannedCount = 0;
    };

    /// Runs the task in the client towards the target; the connection is
    /// made by hand: a kernel UDP socket bound in the client.
    /// `prepare` runs on the sender socket's handle before the task is made.
    Outcome runTask(const Stream& s, bool ipv6, const std::function<void(int)>& prepare = {}) {
        const auto source = ipv6 ? lab().client().ipv6() : lab().client().ipv4();
        const auto target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
        return lab().runIn(lab().client(), [&] {
            auto logger = log4cxx::Logger::getLogger("vx.test.tput_udp");
            auto executor = std::make_shared<vx::ravlet::prober::ProbeTaskExecutor>(logger, 2, 1, false);
            vx::ravlet::prober::ProbeTaskExecutor::setStandaloneMode(true);
            executor->start();

            auto factory = std::make_shared<asio::AsioFactory>();
            auto io = factory->createIoService();
            auto work = factory->createWork(io);
            std::thread loop([io] { io->run(); });
            auto socket = factory->createSocket(io, source, 0, false, !ipv6, false, true, std::string());
            Outcome outcome;
            try {
                if (!socket->open()) {
                    throw std::runtime_error("sender socket did not open");
                }
                if (prepare) {
                    prepare(std::dynamic_pointer_cast<asio::Socket>(socket)->getNativeHandle());
                }
                auto connection = std::make_shared<net::Connection>(7, 0, 1700000000);
                connection->setUdp(socket->getLocalPort(), PORT);
                connection->attachSocket(socket);
                connection->layer3_.isIpv6 = ipv6;
                connection->layer3_.sourceAddress = source;
                connection->layer3_.destinationAddress = target;
                auto task = std::make_shared<ThroughputUdpProbeTask>(logger, connection, s.payload, s.rateKbps,
                                                                     boost::posix_time::seconds(s.seconds));
                executor->addProbeTask(task);
                executor->waitForProbeTask(task);
                executor->stop();
                outcome.result = std::dynamic_pointer_cast<ThroughputUdpProbeTask::Results>(task->getResults());
                outcome.technique = task->getTechnique();
                outcome.plannedCount = task->getPacketCount();
                socket->close();
            } catch (...) {
                socket->close();
                work.reset();
                io->stop();
                loop.join();
                throw;
            }
            // The socket goes before its event loop.
            work.reset();
            io->stop();
            loop.join();
            return outcome;
        });
    }
};

TEST_F(ThroughputUdpLab, ReceiverGetsEveryDatagramOnceWithItsHeader) {
    for (bool ipv6 : {false, true}) {
        for (const Stream& s : STREAMS) {
            SCOPED_TRACE(std::string(s.name) + (ipv6 ? " IPv6" : " IPv4"));
            const auto target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
            Receiver receiver(lab(), target, DRAIN);
            const auto started = std::chrono::steady_clock::now();
            const Outcome outcome = runTask(s, ipv6);
            const auto ran = std::chrono::steady_clock::now() - started;
            const Tally tally = receiver.finish();

            EXPECT_EQ(outcome.technique, s.technique);
            const auto& result = outcome.result;
            ASSERT_TRUE(result);
            EXPECT_EQ(result->getStatus(), ProbeTaskResult::SUCCESS) << result->statusText();
            const uint64_t overhead = ipv6 ? 48 : 28;

            // What the task reports is what arrived.
            EXPECT_EQ(tally.datagrams, result->packets);
            EXPECT_EQ(tally.bytes + tally.datagrams * overhead, result->bytes);
            EXPECT_EQ(tally.badHeaders, 0u);
            EXPECT_EQ(tally.duplicates, 0u);
            EXPECT_EQ(tally.missingBelow(result->packets), 0u);
            EXPECT_EQ(tally.maxSequence + 1, result->packets);
            EXPECT_EQ(tally.markers, std::set<int>{100});
            EXPECT_EQ(tally.agentIds, std::set<int64_t>{7});
            if (s.technique == ThroughputUdpProbeTask::Technique::UNPACED) {
                EXPECT_EQ(tally.plannedCounts, std::set<uint64_t>{0});
                EXPECT_EQ(tally.sizes, std::set<std::size_t>{static_cast<std::size_t>(s.payload)});
                EXPECT_GE(result->elapsed, boost::posix_time::seconds(s.seconds));
            } else {
                EXPECT_EQ(tally.plannedCounts, std::set<uint64_t>{outcome.plannedCount});
                EXPECT_EQ(result->packets, outcome.plannedCount);
                EXPECT_TRUE(tally.sizes.count(static_cast<std::size_t>(s.payload)));
                // Paced streams last their duration, less the last interval at
                // most: a busy machine can only make them late. How late is
                // measured by the benchmarks; the schedule itself is pinned on
                // a manual clock in the unit tests. The upper bound here only
                // catches a figure the task did not measure: the stream ran
                // within the run of the task.
                EXPECT_GE(result->elapsed, boost::posix_time::milliseconds(s.seconds * 1000 - 20));
                EXPECT_LE(result->elapsed.total_microseconds(),
                          std::chrono::duration_cast<std::chrono::microseconds>(ran).count());
            }
        }
    }
}

// A slow token bucket on the client's link holds back what the socket sent,
// and a send buffer of a few kilobytes is full with filler datagrams when the
// stream starts: the socket refuses its first datagrams, which then wait in
// the event loop until it takes them. None is lost, repeated or reported as
// failed.
TEST_F(ThroughputUdpLab, DatagramsTheSocketRefusesAtFirstWaitAndArriveInFull) {
    const std::string device = lab().client().link().ifname;
    const auto added =
        lab().run(lab().client(), "tc qdisc add dev " + device + " root tbf rate 150kbit burst 1600 limit 64kb");
    ASSERT_TRUE(added.ok()) << added.output;
    struct RemoveQdisc {
        const vx::lab::Lab& lab;
        std::string device;
        ~RemoveQdisc() { lab.run(lab.client(), "tc qdisc del dev " + device + " root"); }
    } removeQdisc{lab(), device};

    const auto target = lab().target().ipv4();
    int fillers = 0;
    const auto fill = [&](int handle) {
        const int size = 4096; // the kernel makes it 8 KB: room for about four fillers
        ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        const boost::asio::ip::udp::endpoint to(target, PORT);
        const std::vector<uint8_t> filler(1400, 0xff);
        while (fillers < 16 && sendto(handle, filler.data(), filler.size(), MSG_DONTWAIT, to.data(), to.size()) >= 0) {
            ++fillers;
        }
        ASSERT_EQ(errno, EAGAIN); // the send buffer is full; the bucket drains it in about 300 ms
    };
    // 272 datagrams (the last a short remainder) in 2 s, one per burst: below the bucket's rate.
    const Stream s{"timer-paced after fillers", 64, 100, 2, ThroughputUdpProbeTask::Technique::TIMER};
    // The bucket releases a datagram about every 75 ms: a pause of 1.5 s means it is empty.
    Receiver receiver(lab(), target, std::chrono::milliseconds(1500));
    const Outcome outcome = runTask(s, false, fill);
    const Tally tally = receiver.finish();

    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->getStatus(), ProbeTaskResult::SUCCESS) << outcome.result->statusText();
    EXPECT_EQ(outcome.plannedCount, 272u);
    EXPECT_EQ(outcome.result->packets, outcome.plannedCount);
    EXPECT_GT(fillers, 0);
    EXPECT_EQ(tally.badHeaders, static_cast<uint64_t>(fillers)); // the fillers carry no probe header
    EXPECT_EQ(tally.datagrams, outcome.plannedCount + static_cast<uint64_t>(fillers));
    EXPECT_EQ(tally.duplicates, 0u);
    EXPECT_EQ(tally.missingBelow(outcome.plannedCount), 0u);
}

// Nobody listens at the target: its port-unreachable answers end no stream.
TEST_F(ThroughputUdpLab, StreamsToAPortNobodyListensOnSendTheirPlan) {
    for (const Stream& s : STREAMS) {
        if (s.technique == ThroughputUdpProbeTask::Technique::UNPACED) {
            continue;
        }
        SCOPED_TRACE(s.name);
        const Outcome outcome = runTask(s, false);
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->getStatus(), ProbeTaskResult::SUCCESS) << outcome.result->statusText();
        EXPECT_EQ(outcome.result->packets, outcome.plannedCount);
    }
}

// The program itself, with -v: its "Task is done (" line counts what the
// receiver got. Needs the engine's connection creation.
TEST_F(ThroughputUdpLab, ProgramSummaryCountsWhatTheReceiverGot) {
    const std::string program = std::string(VX_BINARY_DIR) + "/src/vx-udprate";
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
        Receiver receiver(lab(), target, DRAIN);
        const auto run = lab().run(
            lab().client(),
            program + " -v -p " + std::to_string(PORT) + " --payload-size 500 -r 4000 -d 1 " + target.to_string(), 20);
        if (run.output.find("createConnection is not available yet") != std::string::npos) {
            receiver.finish();
            GTEST_SKIP() << "the engine cannot create connections yet";
        }
        const Tally tally = receiver.finish();
        ASSERT_EQ(run.status, 0) << run.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(run.output, m, std::regex(R"(Task is done \(\d+ ms\): (\d+) pkts @ )")))
            << run.output;
        EXPECT_EQ(std::stoull(m[1]), tally.datagrams);
        EXPECT_EQ(tally.badHeaders, 0u);
        EXPECT_EQ(tally.duplicates, 0u);
        EXPECT_EQ(tally.missingBelow(tally.datagrams), 0u);
    }
}

// --source-port, --interface and --source-ip reach the connection.
TEST_F(ThroughputUdpLab, ProgramSendsFromTheGivenSourcePortInterfaceAndAddress) {
    const std::string program = std::string(VX_BINARY_DIR) + "/src/vx-udprate";
    const auto target = lab().target().ipv4();
    Receiver receiver(lab(), target, DRAIN);
    const auto run = lab().run(lab().client(),
                               program + " -p " + std::to_string(PORT) + " --source-port 40123 -i " +
                                   lab().client().link().ifname + " -s " + lab().client().ipv4().to_string() +
                                   " --payload-size 200 -r 400 -d 1 " + target.to_string(),
                               20);
    const Tally tally = receiver.finish();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_GT(tally.datagrams, 0u);
    EXPECT_EQ(tally.sourcePorts, std::set<uint16_t>{40123});
}

} // namespace
