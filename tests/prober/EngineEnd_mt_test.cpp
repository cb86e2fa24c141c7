// The engine's end against a host's own threads, through the published
// interface: a host makes connections and tasks, and lets go of them on
// threads of its own while another of its threads stops the engine, or lets
// the engine go without a stop. The loop's end frees asio's records of
// sockets and timers; a host's closes and destructions must never overlap
// it. Two stops at once both return. Runs as any user, on loopback.

#include "prober/ProbeTaskExecutor.h"

#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "support/EngineTestSupport.h"
#include "support/Eventually.h"
#include "support/Loopback.h"
#include "support/Spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::prober {
namespace {

using boost::posix_time::seconds;
using test::TestTask;
using test::TestTaskPtr;
using vx::test::eventually;

constexpr std::chrono::seconds WAIT(20);

std::shared_ptr<ProbeTaskExecutor> makeEngine() {
    return std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.engineEnd"), 2, 10, false);
}

net::ConnectionParameters loopbackParams(net::Layer4Protocol layer4, uint16_t port) {
    net::ConnectionParameters params("127.0.0.1", port, "", nullptr);
    params.setLayer4Protocol(layer4);
    params.resolveSource = false;
    params.sourceAddress = "127.0.0.1";
    // Raw sockets are no object of the loop; without them this runs as any user.
    params.openRawSockets = false;
    return params;
}

// A connection with an operation pending on its kernel socket: a receive
// (UDP) or a read of a stream nobody writes to (TCP).
struct PendingConnection {
    std::shared_ptr<net::Connection> connection;
    asio::Endpoint sender;
    char buffer[64];
};

enum class End { STOP_THEN_LET_GO, LET_GO_WITHOUT_STOP };

const struct EndRow {
    End end;
    const char* name;
} END_ROWS[] = {
    {End::STOP_THEN_LET_GO, "stop, then the engine let go"},
    {End::LET_GO_WITHOUT_STOP, "the engine let go without a stop"},
};

// 200 connections of the engine, each with an operation pending, that a host
// thread lets go of (sometimes closing their sockets first) while the main
// thread ends the engine; swept over the rounds so that the letting go falls
// before, during and after the loop's end.
TEST(EngineEndThreads, AHostLetsGoOfItsConnectionsWhileTheEngineEnds) {
    constexpr int ROUNDS = 30;
    constexpr int CONNECTIONS = 200;
    vx::test::UnacceptingTcpListener listener;
    ASSERT_NE(listener.port, 0);
    for (const auto& row : END_ROWS) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(round);
            auto engine = makeEngine();
            engine->start();
            auto token = std::make_shared<int>(0);
            const std::weak_ptr<int> weakToken = token;
            auto connections = std::make_shared<std::vector<std::shared_ptr<PendingConnection>>>();
            for (int i = 0; i < CONNECTIONS; ++i) {
                auto pending = std::make_shared<PendingConnection>();
                const bool tcp = i % 4 == 0;
                pending->connection = engine->createConnection(
                    loopbackParams(tcp ? net::Layer4Protocol::TCP : net::Layer4Protocol::UDP, tcp ? listener.port : 9));
                const auto socket = pending->connection->getSocket();
                ASSERT_TRUE(socket);
                if (tcp) {
                    socket->asyncConnect(asio::Endpoint("127.0.0.1", listener.port, asio::IPV4, 1),
                                         [socket, pending, token](const boost::system::error_code& ec) {
                                             if (!ec) {
                                                 socket->asyncReadSome(
                                                     pending->buffer, sizeof pending->buffer,
                                                     [token](const boost::system::error_code&, size_t) {});
                                             }
                                         });
                } else {
                    socket->asyncReceiveFrom(pending->sender, pending->buffer, sizeof pending->buffer,
                                             [pending, token](const boost::system::error_code&, size_t) {});
                }
                // The handlers hold their connection: a cycle only the loop's end breaks.
                if (i % 2 == 0) {
                    connections->push_back(pending);
                }
            }
            token.reset();

            std::atomic<bool> go{false};
            std::thread host([&, round] {
                while (!go.load()) {
                }
                vx::test::spin(std::chrono::microseconds((round * 37) % 400));
                for (std::size_t i = 0; i < connections->size(); ++i) {
                    if (i % 3 == 0) {
                        (*connections)[i]->connection->getSocket()->close();
                    }
                }
                connections->clear();
            });
            go = true;
            if (row.end == End::STOP_THEN_LET_GO) {
                engine->stop();
            }
            engine.reset();
            host.join();
            // Whatever was pending went with the loop's end, or ran.
            EXPECT_TRUE(weakToken.expired());
        }
    }
}

// A read that the host's close ends (or meets as it starts) comes back with an
// error, which the task takes as a real one would.
class ReadingTask : public TestTask {
public:
    void handleSocketRead(const boost::system::error_code&, std::shared_ptr<asio::SocketBuffer>) override {}
};

// Tasks with timers armed and reads pending on their connections' sockets,
// let go of by host threads while the main thread lets the engine go (a
// stop would wait for them).
TEST(EngineEndThreads, HostThreadsLetGoOfRunningTasksWhileTheEngineGoes) {
    constexpr int ROUNDS = 30;
    constexpr int TASKS = 40;
    constexpr int HOSTS = 2;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto engine = makeEngine();
        engine->start();
        std::vector<std::vector<TestTaskPtr>> owned(HOSTS);
        std::atomic<int> started{0};
        for (int i = 0; i < TASKS; ++i) {
            auto task = std::make_shared<ReadingTask>();
            task->setConnection(engine->createConnection(loopbackParams(net::Layer4Protocol::UDP, 9)));
            task->setHardDeadline(seconds(60));
            task->onStart = [&started](TestTask& t) {
                const auto self = t.shared_from_this();
                t.services().scheduleTaskTimeout(self, seconds(60), 1);
                t.services().scheduleTaskCallback(self, seconds(60), [] {});
                const auto socket = t.getConnection()->getSocket();
                t.services().startSocketRead(self, seconds(60), socket,
                                             t.services().createSocketBuffer(socket, asio::Endpoint(), 64), 64);
                ++started;
            };
            engine->runProbeTask(task, {});
            owned[i % HOSTS].push_back(task);
        }
        // Most rounds with every task under way, some with tasks still starting.
        if (round % 4 != 0) {
            ASSERT_TRUE(eventually([&] { return started.load() == TASKS; }, WAIT));
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> hosts;
        for (int host = 0; host < HOSTS; ++host) {
            hosts.emplace_back([&, host, mine = std::move(owned[host])]() mutable {
                while (!go.load()) {
                }
                vx::test::spin(std::chrono::microseconds((round * 53 + host * 101) % 500));
                for (std::size_t i = 0; i < mine.size(); ++i) {
                    if (i % 2 == 0) {
                        mine[i]->getConnection()->getSocket()->close();
                    }
                }
                mine.clear();
            });
        }
        go = true;
        engine.reset();
        for (auto& host : hosts) {
            host.join();
        }
    }
}

// Two threads stop the engine at once: both return, once it has stopped; a
// third stop after them returns at once.
TEST(EngineEndThreads, TwoStopsAtOnceBothReturnOnceTheEngineHasStopped) {
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto engine = makeEngine();
        engine->start();
        auto task = std::make_shared<TestTask>();
        task->onStart = [](TestTask& t) { t.finish(); };
        engine->addProbeTask(task);
        std::atomic<bool> go{false};
        std::atomic<int> refusedAfter{0};
        const auto stop = [&] {
            while (!go.load()) {
            }
            engine->stop();
            // Stopped by the time either returns: the loop takes nothing more.
            try {
                engine->createConnection(loopbackParams(net::Layer4Protocol::ICMP, 0));
            } catch (const std::logic_error&) {
                ++refusedAfter;
            }
        };
        std::thread first(stop);
        std::thread second(stop);
        go = true;
        first.join();
        second.join();
        EXPECT_EQ(refusedAfter.load(), 2);
        engine->stop();
        EXPECT_TRUE(task->isFinished());
    }
}

} // namespace
} // namespace vx::ravlet::prober
