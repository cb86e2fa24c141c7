// The server-task registry on the real engine, in the lab's target (a stub
// server task that listens and closes what it accepts, standalone mode): one
// listener per port and family whatever the server types, the listener gone
// (connects refused) once the last client is removed, a held port refused
// with the interface error, and a removal within the dispatch delay.

#include "prober/ProbeTaskExecutor.h"

#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/RouteFactory.h"
#include "support/Eventually.h"
#include "support/ServerRegistration.h"
#include "support/StubServerTask.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vx::test {
namespace {

using ravlet::ONEWAY_PING;
using ravlet::ONEWAY_THROUGHPUT;
using ravlet::prober::IProbeTaskExecutor;
using ravlet::prober::ProbeTaskExecutor;
using ravlet::prober::ServerTask;
using Params = IProbeTaskExecutor::ServerProbeTaskParameters;
using boost::posix_time::milliseconds;

constexpr uint16_t PORT = 6000;

Params params(int32_t type, bool ipv6, ravlet::TaskId taskId, ravlet::AgentId agentId) {
    return serverRegistration(type, taskId, agentId, PORT, ipv6);
}

/// The started engine of one test, in the target, with the stub installed.
struct TargetEngine {
    explicit TargetEngine(std::string captureFilter = std::string()) {
        ProbeTaskExecutor::setStandaloneMode(true);
        executor = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.registry"), 2, 1, false);
        executor->setServerTaskFactory([this, captureFilter](const log4cxx::LoggerPtr& logger,
                                                             std::shared_ptr<ravlet::net::Connection> connection,
                                                             std::shared_ptr<natecho::Connector>) {
            auto task = std::make_shared<StubServerTask>(logger, std::move(connection), captureFilter);
            made.push_back(task);
            return task;
        });
        executor->start();
    }
    std::shared_ptr<ProbeTaskExecutor> executor;
    // Touched by the registry under its lock, read by the test after the calls returned.
    std::vector<std::shared_ptr<StubServerTask>> made;
};

class ServerTaskRegistryLab : public lab::LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    /// The target's TCP listeners on PORT, one "address:port" per line.
    std::vector<std::string> listeners() {
        const auto result = lab().run(lab().target(), "ss -ltnH 'sport = :" + std::to_string(PORT) + "'");
        EXPECT_TRUE(result.ok()) << result.output;
        std::vector<std::string> local;
        std::istringstream lines(result.output);
        std::string state, recvQ, sendQ, address;
        while (lines >> state >> recvQ >> sendQ >> address) {
            local.push_back(address);
            std::string rest;
            std::getline(lines, rest);
        }
        return local;
    }

    bool listenersAre(std::size_t count) {
        return eventually([&] { return listeners().size() == count; });
    }

    /// Connects from the client to the target's PORT: 0 when accepted, else the error.
    int connectFromClient(bool ipv6) {
        const auto target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
        return lab().runIn(lab().client(), [target] {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect(boost::asio::ip::tcp::endpoint(target, PORT), ec);
            return ec.value();
        });
    }
};

TEST_F(ServerTaskRegistryLab, BothTypesOfOnePortAndFamilyShareOneListener) {
    lab().runIn(lab().target(), [this] {
        TargetEngine engine;
        auto& executor = *engine.executor;
        executor.addServerProbeTask(params(ONEWAY_PING, false, 1, 1), log4cxx::Logger::getLogger("vx.test.server"));
        executor.addServerProbeTask(params(ONEWAY_THROUGHPUT, false, 2, 2),
                                    log4cxx::Logger::getLogger("vx.test.server"));
        ASSERT_EQ(1u, engine.made.size());
        ASSERT_TRUE(listenersAre(1)) << ::testing::PrintToString(listeners());
        EXPECT_EQ(0, connectFromClient(false));
        EXPECT_TRUE(eventually([&] { return engine.made[0]->accepted.load() == 1; }));

        // The other family: a second task and a second listener.
        executor.addServerProbeTask(params(ONEWAY_PING, true, 3, 3), log4cxx::Logger::getLogger("vx.test.server"));
        ASSERT_EQ(2u, engine.made.size());
        ASSERT_TRUE(listenersAre(2)) << ::testing::PrintToString(listeners());
        EXPECT_EQ(0, connectFromClient(true));
        EXPECT_TRUE(eventually([&] { return engine.made[1]->accepted.load() == 1; }));

        // Removing both registrations of the first closes its listener only.
        executor.removeServerProbeTask(params(ONEWAY_PING, false, 1, 1), milliseconds(0));
        executor.removeServerProbeTask(params(ONEWAY_THROUGHPUT, false, 2, 2), milliseconds(0));
        executor.waitForServerProbeTask(params(ONEWAY_PING, false, 1, 1)); // returns once it ended
        EXPECT_TRUE(eventually([&] { return engine.made[0]->isFinished() && engine.made[0]->shutdowns.load() == 1; }));
        ASSERT_TRUE(listenersAre(1)) << ::testing::PrintToString(listeners());
        EXPECT_EQ(ECONNREFUSED, connectFromClient(false));
        EXPECT_EQ(0, connectFromClient(true));

        executor.removeServerProbeTask(params(ONEWAY_PING, true, 3, 3), milliseconds(0));
        EXPECT_TRUE(listenersAre(0)) << ::testing::PrintToString(listeners());
        EXPECT_EQ(ECONNREFUSED, connectFromClient(true));
        executor.stop();
    });
}

TEST_F(ServerTaskRegistryLab, APortHeldByAnotherSocketGivesTheInterfaceError) {
    lab().runIn(lab().target(), [this] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor holder(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), PORT));
        TargetEngine engine;
        try {
            engine.executor->addServerProbeTask(params(ONEWAY_PING, false, 1, 1),
                                                log4cxx::Logger::getLogger("vx.test.server"));
            ADD_FAILURE() << "registered on a held port";
        } catch (const ravlet::net::InterfaceResolutionException& e) {
            EXPECT_STREQ("Cannot use the selected interface (0.0.0.0): Address already in use", e.what());
        }
        EXPECT_TRUE(engine.made.empty());
        // Nothing was registered: the removal finds no task.
        engine.executor->getServerProbeTask(params(ONEWAY_PING, false, 1, 1),
                                            [](ServerTask&) { ADD_FAILURE() << "a task was registered"; });
        holder.close();
        // The port is free again, and so is the registry.
        engine.executor->addServerProbeTask(params(ONEWAY_PING, false, 1, 1),
                                            log4cxx::Logger::getLogger("vx.test.server"));
        EXPECT_TRUE(listenersAre(1));
        engine.executor->removeServerProbeTask(params(ONEWAY_PING, false, 1, 1), milliseconds(0));
        EXPECT_TRUE(listenersAre(0));
        engine.executor->stop();
    });
}

// Within the dispatch delay the task has not started: the removal takes it
// back, it never listens, and a capturing task gives its capture back.
TEST_F(ServerTaskRegistryLab, ARemovalWithinTheDispatchDelayLeavesNoListener) {
    lab().runIn(lab().target(), [this] {
        TargetEngine engine("tcp port " + std::to_string(PORT));
        auto& executor = *engine.executor;
        std::vector<bool> early;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const auto added = std::chrono::steady_clock::now();
            executor.addServerProbeTask(params(ONEWAY_PING, round == 1, 1, 1),
                                        log4cxx::Logger::getLogger("vx.test.server"));
            executor.removeServerProbeTask(params(ONEWAY_PING, round == 1, 1, 1), milliseconds(0));
            // Only a removal armed well within the dispatch delay is sure to
            // come first; a stalled test thread may let the task start.
            early.push_back(std::chrono::steady_clock::now() - added < std::chrono::milliseconds(100));
            executor.waitForServerProbeTask(params(ONEWAY_PING, round == 1, 1, 1));
            const auto task = engine.made.back();
            EXPECT_TRUE(eventually([&] { return task->isFinished() && task->shutdowns.load() == 1; }));
        }
        ASSERT_EQ(3u, engine.made.size());
        EXPECT_TRUE(listenersAre(0));

        // A removal after the launch ends a running, capturing task.
        executor.addServerProbeTask(params(ONEWAY_PING, false, 1, 1), log4cxx::Logger::getLogger("vx.test.server"));
        const auto running = engine.made.back();
        ASSERT_TRUE(eventually([&] { return running->starts.load() == 1; }));
        // That dispatch would have launched the earlier ones too, had they still been queued.
        for (std::size_t i = 0; i < early.size(); ++i) {
            if (early[i]) {
                EXPECT_EQ(0, engine.made[i]->starts.load()) << "round " << i;
            }
        }
        executor.removeServerProbeTask(params(ONEWAY_PING, false, 1, 1), milliseconds(0));
        EXPECT_TRUE(eventually([&] { return running->isFinished() && running->shutdowns.load() == 1; }));
        EXPECT_TRUE(listenersAre(0));
        EXPECT_EQ(ECONNREFUSED, connectFromClient(false));
        executor.stop();
    });
}

// A removal frees its key at once: a registration for the same port and
// family right after it listens anew, although the old task's strand is still
// busy (the old task ends only when that strand comes round).
TEST_F(ServerTaskRegistryLab, ARegistrationRightAfterTheRemovalOfItsKeyListensAgain) {
    lab().runIn(lab().target(), [this] {
        TargetEngine engine;
        auto& executor = *engine.executor;
        const auto logger = log4cxx::Logger::getLogger("vx.test.server");
        executor.addServerProbeTask(params(ONEWAY_PING, false, 1, 1), logger);
        const auto first = engine.made.back();
        ASSERT_TRUE(eventually([&] { return first->starts.load() == 1; }));
        ASSERT_TRUE(listenersAre(1));

        // The old task's strand is held until released, at the latest when the test ends.
        struct Hold {
            std::promise<void> promise;
            bool released = false;
            void release() {
                if (!released) {
                    released = true;
                    promise.set_value();
                }
            }
            ~Hold() { release(); }
        } hold;
        const std::shared_future<void> released = hold.promise.get_future().share();
        std::atomic<bool> holding{false};
        executor.postToTaskStrand(first, [released, &holding] {
            holding = true;
            released.wait();
        });
        ASSERT_TRUE(eventually([&] { return holding.load(); }));

        executor.removeServerProbeTask(params(ONEWAY_PING, false, 1, 1), milliseconds(0));
        ASSERT_TRUE(listenersAre(0)) << ::testing::PrintToString(listeners());
        EXPECT_FALSE(first->isFinished());
        executor.addServerProbeTask(params(ONEWAY_PING, false, 1, 1), logger);
        ASSERT_EQ(2u, engine.made.size());
        const auto second = engine.made.back();
        ASSERT_TRUE(eventually([&] { return second->starts.load() == 1; }));
        ASSERT_TRUE(listenersAre(1)) << ::testing::PrintToString(listeners());
        EXPECT_EQ(0, connectFromClient(false));
        EXPECT_TRUE(eventually([&] { return second->accepted.load() == 1; }));
        EXPECT_EQ(0, first->accepted.load());
        EXPECT_FALSE(first->isFinished());

        hold.release();
        EXPECT_TRUE(eventually([&] { return first->isFinished() && first->shutdowns.load() == 1; }));
        EXPECT_FALSE(second->isFinished());
        executor.stop();
        EXPECT_TRUE(second->isFinished());
    });
}

// A removal runs later, on the executor strand, while a registration takes
// effect in the caller's thread: a registration of the same client right
// after its removal keeps it registered and listening, whichever of the two
// the engine's threads happen to run first.
TEST_F(ServerTaskRegistryLab, ARegistrationRightAfterItsRemovalStaysAndListens) {
    lab().runIn(lab().target(), [this] {
        TargetEngine engine;
        auto& executor = *engine.executor;
        const auto logger = log4cxx::Logger::getLogger("vx.test.server");
        const Params p = params(ONEWAY_PING, false, 7, 9);
        executor.addServerProbeTask(p, logger);
        ASSERT_TRUE(eventually([&] { return engine.made.back()->starts.load() == 1; }));
        for (int round = 0; round < 20; ++round) {
            executor.removeServerProbeTask(p, milliseconds(0));
            executor.addServerProbeTask(p, logger);
        }
        // The removals' turns on the executor strand come on an idle engine
        // within this; on a busy one they come later and change nothing either.
        // A removal whose turn came before the registration after it ended
        // its task, and that registration made a new one: the last one serves.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto task = engine.made.back();
        ASSERT_TRUE(eventually([&] { return task->starts.load() == 1; }));
        EXPECT_FALSE(task->isFinished());
        for (std::size_t i = 0; i + 1 < engine.made.size(); ++i) {
            EXPECT_TRUE(eventually([&] { return engine.made[i]->isFinished(); })) << i;
        }
        bool accepted = false;
        executor.getServerProbeTask(p, [&](ServerTask& server) {
            EXPECT_EQ(&server, task.get());
            accepted = static_cast<ravlet::ServerProbeTask&>(server).isClientAccepted(7, 9, ONEWAY_PING);
        });
        EXPECT_TRUE(accepted);
        ASSERT_TRUE(listenersAre(1)) << ::testing::PrintToString(listeners());
        EXPECT_EQ(0, connectFromClient(false));
        EXPECT_TRUE(eventually([&] { return task->accepted.load() == 1; }));

        // The last call decides: a removal after them all ends it.
        executor.removeServerProbeTask(p, milliseconds(0));
        EXPECT_TRUE(eventually([&] { return task->isFinished() && task->shutdowns.load() == 1; }));
        EXPECT_TRUE(listenersAre(0));
        executor.stop();
    });
}

// The owner stops the engine with server tasks still registered: they end
// first, their listeners go, and stop returns.
TEST_F(ServerTaskRegistryLab, StopEndsTheRegisteredServerTasks) {
    lab().runIn(lab().target(), [this] {
        TargetEngine engine;
        const auto logger = log4cxx::Logger::getLogger("vx.test.server");
        engine.executor->addServerProbeTask(params(ONEWAY_PING, false, 1, 1), logger);
        engine.executor->addServerProbeTask(params(ONEWAY_THROUGHPUT, true, 2, 2), logger);
        ASSERT_TRUE(eventually([&] {
            return engine.made.size() == 2 && engine.made[0]->starts.load() == 1 && engine.made[1]->starts.load() == 1;
        }));
        ASSERT_TRUE(listenersAre(2));
        engine.executor->stop();
        for (const auto& task : engine.made) {
            EXPECT_TRUE(task->isFinished());
            EXPECT_EQ(task->shutdowns.load(), 1);
        }
        EXPECT_TRUE(listenersAre(0));
    });
}

} // namespace
} // namespace vx::test
