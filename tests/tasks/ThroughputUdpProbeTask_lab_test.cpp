// The UDP throughput task and vx-udprate in the namespace lab: the sender in
// the client, a receiver in the target that counts the datagrams and checks
// the probe header of each one; and port-unreachable answers forged on the
// client's loopback with a raw socket while a stream runs there.

#include "ThroughputUdpProbeTask.h"
#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/Socket.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/ThroughputUdpProbeHeader.h"
#include "net/UdpHeader.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/FakeEngine.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// A paced stream sent its whole plan and says SUCCESS; or the machine could
// not keep its rate (a loaded one starves a busy-wait stream past its
// overrun limit), and then it stopped short and says so. Never SUCCESS short
// of the plan, never another end (a port-unreachable answer, a failed send).
::testing::AssertionResult sentPlanOrSaidItFellShort(const ThroughputUdpProbeTask::Results& result, uint64_t planned) {
    if (result.getStatus() == ProbeTaskResult::SUCCESS && result.packets == planned) {
        return ::testing::AssertionSuccess();
    }
    if (result.getStatus() == ProbeTaskResult::UNREACHABLE_TX_RATE && result.packets < planned) {
        return ::testing::AssertionSuccess() << "fell short of its rate: " << result.packets << " of " << planned;
    }
    return ::testing::AssertionFailure() << result.statusText() << " with " << result.packets << " of " << planned
                                         << " planned datagrams";
}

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
        // The engine's counters at its end.
        uint64_t packetsSent = 0;
        uint64_t bytesSent = 0;
        uint64_t sendErrors = 0;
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
                outcome.packetsSent = executor->getStats().packetsSent.load();
                outcome.bytesSent = executor->getStats().bytesSent.load();
                outcome.sendErrors = executor->getStats().errors.load();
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
            if (s.technique == ThroughputUdpProbeTask::Technique::UNPACED) {
                EXPECT_EQ(result->getStatus(), ProbeTaskResult::SUCCESS) << result->statusText();
            } else {
                EXPECT_TRUE(sentPlanOrSaidItFellShort(*result, outcome.plannedCount));
            }
            const uint64_t overhead = ipv6 ? 48 : 28;

            // What the task reports is what arrived, and so is what the
            // engine counted.
            EXPECT_EQ(tally.datagrams, result->packets);
            EXPECT_EQ(tally.bytes + tally.datagrams * overhead, result->bytes);
            EXPECT_EQ(result->packets, outcome.packetsSent);
            EXPECT_EQ(result->bytes, outcome.bytesSent);
            EXPECT_EQ(0u, outcome.sendErrors);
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
                EXPECT_TRUE(tally.sizes.count(static_cast<std::size_t>(s.payload)));
                // Paced streams last their duration, less the last interval at
                // most: a busy machine can only make them late. How late is
                // measured by the benchmarks; the schedule itself is pinned on
                // a manual clock in the unit tests. The upper bound here only
                // catches a figure the task did not measure: the stream ran
                // within the run of the task.
                if (result->getStatus() == ProbeTaskResult::SUCCESS) {
                    EXPECT_GE(result->elapsed, boost::posix_time::milliseconds(s.seconds * 1000 - 20));
                }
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
        EXPECT_TRUE(sentPlanOrSaidItFellShort(*outcome.result, outcome.plannedCount));
    }
}

// The program itself, with -v: its "Task is done (" line counts what the
// receiver got, and so does the engine's "Stats: " line at the end. Needs
// the engine's connection creation.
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
        std::smatch stats;
        ASSERT_TRUE(std::regex_search(
            run.output, stats,
            std::regex(R"(ProbeTaskExecutor finished; Stats: packets \(sent/recv/errors\): (\d+)/(\d+)/(\d+); )"
                       R"(bytes \(sent/recv\): (\d+)/(\d+))")))
            << run.output;
        EXPECT_EQ(std::stoull(stats[1]), tally.datagrams);
        EXPECT_EQ(std::stoull(stats[2]), 0u);
        EXPECT_EQ(std::stoull(stats[3]), 0u);
        EXPECT_EQ(std::stoull(stats[4]), tally.bytes + tally.datagrams * (ipv6 ? 48 : 28));
        EXPECT_EQ(std::stoull(stats[5]), 0u);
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

// ---------------------------------------------------------------------------
// Port-unreachable answers forged on the client's loopback.

/// Sends forged port-unreachable answers, quoting a datagram from
/// `sourcePort` to `destinationPort` on 127.0.0.1, from its own thread until
/// stopped (at most 10 s): each one makes the connected socket's next send
/// fail with ECONNREFUSED, at moments the sender does not choose.
class PortUnreachableInjector {
public:
    PortUnreachableInjector(uint16_t sourcePort, uint16_t destinationPort) {
        fd_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (fd_ < 0) {
            return;
        }
        uint8_t* icmp = message_;
        icmp[0] = 3; // destination unreachable
        icmp[1] = 3; // port unreachable
        uint8_t* ip = icmp + 8;
        ip[0] = 0x45;
        ip[3] = 28; // total length of the quoted datagram's headers
        ip[8] = 64;
        ip[9] = IPPROTO_UDP;
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        std::memcpy(ip + 12, &loopback, 4);
        std::memcpy(ip + 16, &loopback, 4);
        uint8_t* udp = ip + 20;
        udp[0] = static_cast<uint8_t>(sourcePort >> 8);
        udp[1] = static_cast<uint8_t>(sourcePort);
        udp[2] = static_cast<uint8_t>(destinationPort >> 8);
        udp[3] = static_cast<uint8_t>(destinationPort);
        udp[5] = 8;
        uint32_t sum = 0;
        for (std::size_t i = 0; i < sizeof message_; i += 2) {
            sum += static_cast<uint32_t>(message_[i] << 8 | message_[i + 1]);
        }
        while (sum >> 16) {
            sum = (sum & 0xffff) + (sum >> 16);
        }
        icmp[2] = static_cast<uint8_t>(~sum >> 8);
        icmp[3] = static_cast<uint8_t>(~sum);
        thread_ = std::thread([this] { run(); });
    }
    ~PortUnreachableInjector() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool isOpen() const { return fd_ >= 0; }
    unsigned sent() const { return sent_; }

private:
    void run() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (::sendto(fd_, message_, sizeof message_, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
                ++sent_;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    int fd_ = -1;
    uint8_t message_[8 + 20 + 8] = {};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> sent_{0};
    std::thread thread_;
};

// Runs a busy-wait stream of 5000 datagrams of 64 bytes in 1 s from a
// connected kernel socket to a receiver on the loopback of the namespace it
// is called in, on a test clock that moves 200 us per reading, while forged
// port-unreachable answers come in: the connected socket reports each one on
// a later send, at moments the sender does not choose.
struct RefusedStream {
    std::shared_ptr<ThroughputUdpProbeTask::Results> result;
    ThroughputUdpProbeTask::Technique technique;
    unsigned forged = 0;           ///< answers sent before the stream started
    std::vector<uint64_t> arrived; ///< sequence numbers, in arrival order
};

RefusedStream runRefusedStream() {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (receiver < 0) {
        throw std::runtime_error("receiver socket");
    }
    struct CloseReceiver {
        int fd;
        ~CloseReceiver() { ::close(fd); }
    } closeReceiver{receiver};
    const int buffer = 32 * 1024 * 1024; // every datagram of the stream fits
    if (setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        throw std::runtime_error("receiver buffer");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("receiver bind");
    }
    const uint16_t port = ntohs(address.sin_port);

    asio::AsioFactory factory;
    const auto io = factory.createIoService();
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    const auto socket = factory.createSocket(io, loopback, 0, false, true, false, true, std::string());
    if (!socket->open()) {
        throw std::runtime_error("sender socket did not open");
    }
    struct CloseSocket {
        const asio::ISocketPtr& socket;
        ~CloseSocket() { socket->close(); }
    } closeSocket{socket};
    auto connection = std::make_shared<net::Connection>(5, 0, 1700000000);
    connection->setUdp(socket->getLocalPort(), port);
    connection->attachSocket(socket);
    connection->layer3_.sourceAddress = loopback;
    connection->layer3_.destinationAddress = loopback;
    auto task = std::make_shared<ThroughputUdpProbeTask>(log4cxx::Logger::getLogger("vx.test.tput_udp"), connection, 64,
                                                         3680, boost::posix_time::seconds(1));

    RefusedStream outcome;
    outcome.technique = task->getTechnique();
    PortUnreachableInjector injector(socket->getLocalPort(), port);
    if (!injector.isOpen()) {
        throw std::runtime_error("raw ICMP socket did not open");
    }
    if (!vx::test::eventually([&] { return injector.sent() >= 10; })) {
        throw std::runtime_error("no port-unreachable answer sent");
    }
    outcome.forged = injector.sent();
    int64_t now = 1000000000;
    ThroughputUdpProbeTask::Clock clock;
    clock.now = [&] {
        // Give the forged answers time to come in between readings.
        std::this_thread::sleep_for(std::chrono::microseconds(5));
        return now += 200000;
    };
    clock.waitUntil = [&](int64_t target) { return now = std::max(now, target); };
    task->setClock(clock);
    auto engine = vx::test::FakeEngine::create();
    engine->addProbeTask(task);
    engine->runReady();
    if (!engine->isDone(task)) {
        throw std::runtime_error("the stream did not end");
    }
    outcome.result = std::dynamic_pointer_cast<ThroughputUdpProbeTask::Results>(task->getResults());

    uint8_t data[2048];
    for (;;) {
        const ssize_t n = recv(receiver, data, sizeof data, MSG_DONTWAIT);
        if (n < 0) {
            break;
        }
        ThroughputUdpProbeHeader::Fields fields;
        outcome.arrived.push_back(
            ThroughputUdpProbeHeader::read(data, static_cast<std::size_t>(n), fields) ? fields.sequence : UINT64_MAX);
    }
    return outcome;
}

// The connected socket reports every port-unreachable answer on a later send;
// answers forged from another thread come in between a refused send and its
// repeat. The stream still sends its whole plan, and all of it arrives, in
// order.
TEST_F(ThroughputUdpLab, PortUnreachableAnswersArrivingBetweenSendsEndNoBusyWaitStream) {
    const RefusedStream outcome = lab().runIn(lab().client(), runRefusedStream);
    EXPECT_EQ(outcome.technique, ThroughputUdpProbeTask::Technique::BUSY_WAIT);
    EXPECT_GE(outcome.forged, 10u);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->getStatus(), ProbeTaskResult::SUCCESS) << outcome.result->statusText();
    EXPECT_EQ(outcome.result->packets, 5000u);
    ASSERT_EQ(outcome.arrived.size(), 5000u);
    for (std::size_t i = 0; i < outcome.arrived.size(); ++i) {
        ASSERT_EQ(outcome.arrived[i], i);
    }
}

} // namespace
