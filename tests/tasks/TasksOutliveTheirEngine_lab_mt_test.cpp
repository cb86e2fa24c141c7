// Each task class that keeps what it made on the engine's event loop (its
// timers, sockets and captures), started on the real engine with worker
// threads and caught while it holds them; then a host destroys the engine
// without stop() and lets go of the task only after, as a program whose own
// pointers outlive its engine does. Letting go must touch nothing of the
// engine's loop that is gone: AddressSanitizer and ThreadSanitizer watch.
// Everything runs on loopback: silent UDP peers, ICMP echoes, a one-way
// client from plain sockets, the rendezvous double. Raw sockets and
// captures need CAP_NET_RAW: without it the test skips, and so it does under
// user-mode emulation (live capture fails there).

#include "ConnectionTask.h"
#include "HolePunchProbeTask.h"
#include "OnewayTcpServerProbeTask.h"
#include "PathTraceProbeTask.h"
#include "PingProbeTask.h"
#include "ThroughputUdpProbeTask.h"

#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "net/OnewayTcpHeader.h"
#include "prober/IProbeTaskServices.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Emulator.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/Loopback.h"
#include "support/ModelDatagramTask.h"
#include "support/OnewayServerOnEngine.h"
#include "support/ServerRegistration.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {
namespace {

using ravlet::prober::ProbeTask;
using ravlet::prober::ProbeTaskExecutor;
using ravlet::prober::ProbeTaskPtr;
using std::chrono::seconds;

const char* const LOGGER = "vx.test.TasksOutliveTheirEngine";

log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger(LOGGER); }

// A UDP socket on 127.0.0.1 that takes datagrams and never answers.
struct SilentPeer {
    SilentPeer() {
        if (fd >= 0 && ::bind(fd, address.get(), address.length) == 0) {
            address.readBoundName(fd);
        }
    }
    ~SilentPeer() { ::close(fd); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    LoopbackAddress address{true};
};

// A connection of the engine's from 127.0.0.1 to 127.0.0.1.
ravlet::net::ConnectionParameters loopbackParameters(ProbeTaskExecutor& engine, uint16_t port) {
    ravlet::net::ConnectionParameters params("127.0.0.1", port, "lo", engine.getRouteFactory());
    params.sourceAddress = "127.0.0.1";
    params.resolveSource = false;
    params.bindSource = true;
    return params;
}

// Once the task's start has run: a marker posted behind it on its strand has.
::testing::AssertionResult started(const ProbeTaskPtr& task) {
    if (!eventually([&] { return task->hasStarted(); }, seconds(30))) {
        return ::testing::AssertionFailure() << task->getType() << " never started";
    }
    const auto passed = std::make_shared<std::atomic<bool>>(false);
    if (!ravlet::prober::postToTaskWeakly<ProbeTask>(task, [passed](ProbeTask&) { *passed = true; }) ||
        !eventually([&] { return passed->load(); }, seconds(30))) {
        return ::testing::AssertionFailure() << task->getType() << "'s strand never came";
    }
    if (task->isFinished()) {
        return ::testing::AssertionFailure() << task->getType() << " ended before its engine";
    }
    return ::testing::AssertionSuccess();
}

// Starts the row's task on `engine` and returns once it holds what it made
// on the loop; `held` gets the task and what the test keeps beside it.
using Start = std::function<void(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held)>;

struct Row {
    const char* name;
    Start start;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void connectionTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // A SIP ping to a peer that never answers: the task waits on its timer
    // and on its ping sub-task's.
    const auto peer = std::make_shared<SilentPeer>();
    held.push_back(peer);
    auto params = loopbackParameters(engine, peer->address.port());
    params.setLayer5Protocol(ravlet::net::Layer5Protocol::SIP);
    params.sipFrom = params.sipTo = "sip:vx-agent@127.0.0.1";
    auto task = std::make_shared<ravlet::ConnectionTask>(logger(), engine.createConnection(params),
                                                         boost::posix_time::seconds(60));
    held.push_back(task);
    engine.addProbeTask(task);
    ASSERT_TRUE(started(task));
}

void pingTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // One echo a second, answered at once; the end waits for the last.
    auto params = loopbackParameters(engine, 0);
    params.setLayer4Protocol(ravlet::net::Layer4Protocol::ICMP);
    auto connection = engine.createConnection(params);
    auto task = std::make_shared<ravlet::PingProbeTask>(logger(), connection, 1000, 1000, 1, 1000, 1000, 1);
    held.push_back(task);
    engine.addProbeTask(task);
    ASSERT_TRUE(started(task));
}

void pathTraceTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // Its first probe reaches a peer that never answers: it waits for the hop.
    const auto peer = std::make_shared<SilentPeer>();
    held.push_back(peer);
    auto params = loopbackParameters(engine, peer->address.port());
    params.setLayer4Protocol(ravlet::net::Layer4Protocol::UDP);
    auto connection = engine.createConnection(params);
    auto task = std::make_shared<ravlet::PathTraceProbeTask>(logger(), connection, 60000, 3, 3, false, false);
    held.push_back(task);
    engine.addProbeTask(task);
    ASSERT_TRUE(started(task));
}

void replyTimerTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // A probe in flight with its reply time-out, and the hard deadline.
    const auto peer = std::make_shared<SilentPeer>();
    held.push_back(peer);
    auto params = loopbackParameters(engine, peer->address.port());
    params.setLayer4Protocol(ravlet::net::Layer4Protocol::UDP);
    auto task = std::make_shared<ravlet::ModelDatagramTask>(logger(), engine.createConnection(params),
                                                            boost::posix_time::seconds(60));
    task->setHardDeadline(boost::posix_time::seconds(60));
    held.push_back(task);
    engine.addProbeTask(task);
    ASSERT_TRUE(started(task));
}

void throughputUdpTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // Ten datagrams a second for a minute, paced by its timer, on the
    // connection's kernel socket.
    const auto peer = std::make_shared<SilentPeer>();
    held.push_back(peer);
    auto params = loopbackParameters(engine, peer->address.port());
    params.setLayer4Protocol(ravlet::net::Layer4Protocol::UDP);
    auto connection = engine.createConnection(params);
    auto task =
        std::make_shared<ravlet::ThroughputUdpProbeTask>(logger(), connection, 100, 8, boost::posix_time::seconds(60));
    held.push_back(task);
    engine.addProbeTask(task);
    ASSERT_TRUE(started(task));
}

// Connects to 127.0.0.1:`port` and sends a one-way header of a type that
// names no message, from the registered client; true once the server has
// closed the stream (after its warning).
bool sendUnknownStream(uint16_t port, ravlet::TaskId taskId, ravlet::AgentId agentId) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> header(ravlet::net::OnewayTcpHeader::SIZE_V2, 0);
    header[0] = 9;
    header[2] = static_cast<uint8_t>(agentId);
    header[6] = static_cast<uint8_t>(taskId);
    char byte = 0;
    const bool closed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
                        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size()) &&
                        ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &byte, 1, 0) == 0;
    ::close(fd);
    return closed;
}

void onewayServerTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // A registered client's two streams of an unknown type: the first
    // warning is told at once, the second is held back for the flush timer.
    // Held until the server listens on it (it shares it as it binds).
    const HeldPort holder(SOCK_STREAM);
    const uint16_t port = holder.port;
    ASSERT_NE(port, 0);
    const auto params = serverRegistration(ravlet::ONEWAY_THROUGHPUT, 7, 9, port);
    engine.addServerProbeTask(params, logger());
    std::shared_ptr<ravlet::OnewayTcpServerProbeTask> task;
    ASSERT_TRUE(eventually(
        [&] {
            task = registeredOnewayServer(engine, params);
            return task && task->hasStarted();
        },
        seconds(30)));
    held.push_back(task);
    ASSERT_TRUE(eventually([&] { return sendUnknownStream(port, 7, 9); }, seconds(30)));
    ASSERT_TRUE(sendUnknownStream(port, 7, 9));
    ASSERT_TRUE(started(task));
}

void holePunchTask(ProbeTaskExecutor& engine, std::vector<std::shared_ptr<void>>& held) {
    // Two refused hole requests: the second is held back for the flush timer.
    const auto connector = std::make_shared<FakeConnector>(42);
    held.push_back(connector);
    auto task = std::make_shared<ravlet::HolePunchProbeTask>(logger(), connector, true, 5001, false);
    held.push_back(task);
    engine.addProbeTask(task);
    ASSERT_TRUE(eventually([&] { return connector->pendingConnects() == 1; }, seconds(30)));
    const boost::asio::ip::address loopback = boost::asio::ip::make_address("127.0.0.1");
    const auto control = connector->acceptConnect({loopback, 40000}, {loopback, 7777});
    held.push_back(control);
    ASSERT_TRUE(eventually([&] { return control->count("setHoleRequestHandler") == 1; }, seconds(30)));
    for (const char* id : {"r1", "r2"}) {
        ASSERT_TRUE(control->requestHole({"198.18.6.1", {7000}, 5999, natecho::UDP, {}}, id));
    }
    ASSERT_TRUE(started(task));
}

const Row ROWS[] = {
    {"connection", connectionTask},        {"ping", pingTask},
    {"path_trace", pathTraceTask},         {"reply_timer_and_hard_deadline", replyTimerTask},
    {"throughput_udp", throughputUdpTask}, {"oneway_server", onewayServerTask},
    {"hole_punch", holePunchTask},
};

class TasksOutliveTheirEngine : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "raw sockets and captures need CAP_NET_RAW";
        }
        if (runsUnderEmulator()) {
            GTEST_SKIP() << "live capture with libpcap fails under user-mode emulation (the ethtool ioctl)";
        }
    }
};

TEST_P(TasksOutliveTheirEngine, TheEngineGoesFirstWithoutStopAndTheTaskAfter) {
    auto engine = std::make_shared<ProbeTaskExecutor>(logger(), 2, 1, false);
    engine->setServerTaskFactory(ravlet::OnewayTcpServerProbeTask::makeServerTask);
    engine->start();
    std::vector<std::shared_ptr<void>> held;
    GetParam().start(*engine, held);
    engine.reset();
    // The task first, then what the test kept beside it (its peers).
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        it->reset();
    }
}

// A host lets go of the task (and what it keeps beside it) on a thread of
// its own while the owner lets the engine go: the task's captures, sockets
// and timers are closed and destroyed there before, during or after the
// loop's end, over the rounds.
TEST_P(TasksOutliveTheirEngine, AHostThreadLetsGoOfTheTaskWhileTheEngineGoes) {
    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto engine = std::make_shared<ProbeTaskExecutor>(logger(), 2, 1, false);
        engine->setServerTaskFactory(ravlet::OnewayTcpServerProbeTask::makeServerTask);
        engine->start();
        std::vector<std::shared_ptr<void>> held;
        GetParam().start(*engine, held);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        std::atomic<bool> go{false};
        std::thread host([&held, &go, round] {
            while (!go.load()) {
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 300);
            while (std::chrono::steady_clock::now() < end) {
            }
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                it->reset();
            }
        });
        go = true;
        engine.reset();
        host.join();
    }
}

INSTANTIATE_TEST_SUITE_P(TaskClasses, TasksOutliveTheirEngine, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vx::test
