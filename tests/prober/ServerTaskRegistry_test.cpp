// The server-task registry on the fake engine: key folding, one task per key,
// registration errors, delayed removal and the ends of a server task (last
// client gone, removal before the start, a task that ended by itself).

#include "prober/ServerTaskRegistry.h"

#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/FakeEngine.h"
#include "support/LogCapture.h"
#include "support/ServerRegistration.h"
#include "support/StubServerTask.h"
#include "vx/model/natecho/Connector.h"

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::test {
namespace {

using ravlet::ONEWAY_PING;
using ravlet::ONEWAY_THROUGHPUT;
using ravlet::prober::IProbeTaskExecutor;
using ravlet::prober::ProbeTaskResult;
using ravlet::prober::ServerTask;
using ravlet::prober::ServerTaskRegistry;
using Params = IProbeTaskExecutor::ServerProbeTaskParameters;
using boost::posix_time::milliseconds;

// The registry only tests the connector and passes it on.
class UnusedConnector : public natecho::Connector {
public:
    void connect(int, const std::vector<natecho::AgentId>&, const natecho::ConnectionHandler&) override {}
    void connect(const natecho::ConnectionHandler&) override {}
    natecho::AgentId getAgentId() override { return 0; }
};

Params params(int32_t type, uint16_t port, bool ipv6, ravlet::TaskId taskId = 7, ravlet::AgentId agentId = 9) {
    return serverRegistration(type, taskId, agentId, port, ipv6);
}

TEST(ServerTaskKey, FoldsBothOnewayTypesIntoOneKey) {
    struct Row {
        int32_t type;
        uint16_t port;
        bool ipv6;
        uint16_t keyType;
    };
    const Row rows[] = {
        {8, 6000, false, 24},       {16, 6000, false, 24},      {24, 6000, false, 24}, {8 | 1, 6000, true, 24},
        {16 | 64, 7000, false, 24}, {255, 6000, false, 24},     {4, 6000, false, 4},   {0, 6000, false, 0},
        {0x10004, 6000, false, 4},  {0x10010, 6000, false, 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        const auto key = ServerTaskRegistry::makeServerTaskKey(params(row.type, row.port, row.ipv6));
        EXPECT_EQ(row.keyType, key.type);
        EXPECT_EQ(row.port, key.port);
        EXPECT_EQ(row.ipv6, key.ipv6);
    }
    const auto ping = ServerTaskRegistry::makeServerTaskKey(params(8, 6000, false));
    EXPECT_TRUE(ping == ServerTaskRegistry::makeServerTaskKey(params(16, 6000, false)));
    EXPECT_FALSE(ping == ServerTaskRegistry::makeServerTaskKey(params(8, 6000, true)));
    EXPECT_FALSE(ping == ServerTaskRegistry::makeServerTaskKey(params(8, 6001, false)));
    // Ordered by type, then port, then family.
    EXPECT_TRUE(ServerTaskRegistry::makeServerTaskKey(params(4, 7000, true)) < ping);
    EXPECT_TRUE(ping < ServerTaskRegistry::makeServerTaskKey(params(8, 6000, true)));
    EXPECT_TRUE(ServerTaskRegistry::makeServerTaskKey(params(8, 6000, true)) <
                ServerTaskRegistry::makeServerTaskKey(params(8, 6001, false)));
}

struct StandaloneGuard {
    explicit StandaloneGuard(bool on) : previous(ravlet::prober::ProbeTaskExecutor::isStandaloneMode()) {
        ravlet::prober::ProbeTaskExecutor::setStandaloneMode(on);
    }
    ~StandaloneGuard() { ravlet::prober::ProbeTaskExecutor::setStandaloneMode(previous); }
    bool previous;
};

class ServerTaskRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine->connectionFactory = [this](const ravlet::net::ConnectionParameters& p) {
            connectionParams.push_back(p);
            if (!connectionFailure.empty()) {
                throw std::runtime_error(connectionFailure);
            }
            return std::make_shared<ravlet::net::Connection>(0, 0, 0);
        };
        engine->serverTaskFactory = [this](const log4cxx::LoggerPtr& logger,
                                           std::shared_ptr<ravlet::net::Connection> connection,
                                           std::shared_ptr<natecho::Connector> connector) {
            auto task = std::make_shared<StubServerTask>(logger, std::move(connection), captureFilter);
            connectors.push_back(connector);
            made.push_back(task);
            return task;
        };
    }

    /// The task registered for the key of `p`, or empty.
    std::shared_ptr<StubServerTask> registered(const Params& p) {
        std::shared_ptr<StubServerTask> found;
        engine->serverTasks().getServerProbeTask(p, [&found](ServerTask& task) {
            found = std::static_pointer_cast<StubServerTask>(task.shared_from_this());
        });
        return found;
    }

    StandaloneGuard standalone{false};
    LogScope warnings{"vx.test.FakeEngine"};
    LogCapture taskLog{"vx.test.ServerTaskRegistry"};
    std::shared_ptr<FakeEngine> engine = FakeEngine::create();
    std::vector<ravlet::net::ConnectionParameters> connectionParams;
    std::vector<std::shared_ptr<natecho::Connector>> connectors;
    std::vector<std::shared_ptr<StubServerTask>> made;
    std::string connectionFailure;
    std::string captureFilter;
};

// Every task the registry creates runs in the engine's standalone mode, as
// it stood when the engine made the registry: only then is a peer that
// claims the catch-all identifiers let in.
TEST_F(ServerTaskRegistryTest, TasksRunInTheEnginesStandaloneMode) {
    for (const bool standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "agent");
        auto own = FakeEngine::create();
        own->connectionFactory = engine->connectionFactory;
        own->serverTaskFactory = engine->serverTaskFactory;
        {
            StandaloneGuard mode(standalone);
            own->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
        }
        // Switched over afterwards: the registry's tasks keep the mode it was made with.
        StandaloneGuard switched(!standalone);
        own->addServerProbeTask(params(ONEWAY_PING, 6000, true), taskLog.logger());
        ASSERT_EQ(standalone ? 4u : 2u, made.size());
        for (const auto& task : {made[made.size() - 2], made.back()}) {
            EXPECT_EQ(standalone, task->isStandaloneMode());
            EXPECT_EQ(standalone, task->isClientAccepted(0, 0, ONEWAY_PING));
        }
    }
}

TEST_F(ServerTaskRegistryTest, OnePortAndFamilyShareOneTaskForBothTypes) {
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    engine->addServerProbeTask(params(ONEWAY_THROUGHPUT, 6000, false), taskLog.logger());
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, true), taskLog.logger());
    ASSERT_EQ(2u, made.size());
    // The listening connection of each: no destination, the listen port, its family, TCP.
    ASSERT_EQ(2u, connectionParams.size());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(connectionParams[i].destination.empty());
        EXPECT_EQ(0, connectionParams[i].destinationPort);
        EXPECT_EQ(6000, connectionParams[i].sourcePort);
        EXPECT_EQ(i == 1, connectionParams[i].ipv6);
        EXPECT_EQ(ravlet::net::Layer4Protocol::TCP, connectionParams[i].layer4);
    }
    const auto v4 = made[0];
    EXPECT_EQ(v4, registered(params(ONEWAY_THROUGHPUT, 6000, false)));
    EXPECT_EQ(made[1], registered(params(ONEWAY_PING, 6000, true)));
    // The client holds both types, each registered under its own.
    EXPECT_EQ(2, v4->countClientRegistrations());
    EXPECT_EQ(1, made[1]->countClientRegistrations());
    EXPECT_TRUE(engine->isRunning(v4));
    EXPECT_TRUE(v4->isServerTask());

    // The results of one task come out per type.
    const auto ping = std::make_shared<StubServerResult>(7, 9, ONEWAY_PING);
    ping->status_ = ProbeTaskResult::SUCCESS;
    const auto throughput = std::make_shared<StubServerResult>(7, 9, ONEWAY_THROUGHPUT);
    throughput->status_ = ProbeTaskResult::SUCCESS;
    v4->addResults(ping);
    v4->addResults(throughput);
    const auto pings = engine->getServerProbeTaskResults(params(ONEWAY_PING, 6000, false));
    ASSERT_EQ(1u, pings.size());
    EXPECT_EQ(ping, pings[0]);
    const auto throughputs = engine->getServerProbeTaskResults(params(ONEWAY_THROUGHPUT, 6000, false));
    ASSERT_EQ(1u, throughputs.size());
    EXPECT_EQ(throughput, throughputs[0]);
    EXPECT_TRUE(engine->getServerProbeTaskResults(params(ONEWAY_PING, 6000, false)).empty());
    EXPECT_TRUE(engine->getServerProbeTaskResults(params(ONEWAY_PING, 6000, true)).empty());
}

TEST_F(ServerTaskRegistryTest, ANewKeyNeedsAOnewayServerType) {
    struct Row {
        int32_t type;
        bool existingKey;
        bool accepted;
    };
    const Row rows[] = {{24, false, false}, {4, false, false}, {255, false, false}, {24, true, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type) + (row.existingKey ? " existing key" : " new key"));
        const uint16_t port = row.existingKey ? 6100 : 6200;
        if (row.existingKey) {
            engine->addServerProbeTask(params(ONEWAY_PING, port, false, 1, 1), taskLog.logger());
        }
        const std::size_t tasks = made.size();
        if (row.accepted) {
            engine->addServerProbeTask(params(row.type, port, false), taskLog.logger());
            EXPECT_TRUE(registered(params(row.type, port, false))->isClientAccepted(7, 9, ONEWAY_PING));
        } else {
            try {
                engine->addServerProbeTask(params(row.type, port, false), taskLog.logger());
                ADD_FAILURE() << "registered";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("Unknown server type", e.what());
            }
            EXPECT_EQ(nullptr, registered(params(row.type, port, false)));
        }
        EXPECT_EQ(tasks, made.size());
    }
}

TEST_F(ServerTaskRegistryTest, AFailedConnectionRegistersNothing) {
    connectionFailure = "Cannot use the selected interface (0.0.0.0)";
    EXPECT_THROW(engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger()), std::runtime_error);
    EXPECT_TRUE(made.empty());
    connectionFailure.clear();
    // The lock was let go, and the key is free.
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    EXPECT_EQ(1u, made.size());
}

TEST_F(ServerTaskRegistryTest, NotifiesOnlyRegistrationsWithAConnector) {
    Params withConnector = params(ONEWAY_PING, 6000, false);
    engine->addServerProbeTask(withConnector, taskLog.logger());
    const auto task = made.at(0);

    engine->notifyServerProbeTaskAllowedAgentsChange(withConnector);
    EXPECT_EQ(0, task->agentNotifications);
    withConnector.connector = std::make_shared<UnusedConnector>();
    engine->notifyServerProbeTaskAllowedAgentsChange(withConnector);
    EXPECT_EQ(1, task->agentNotifications);
    EXPECT_EQ(std::set<ravlet::AgentId>{9}, task->acceptedAgentIds);
    // The connector of the registration that made the task went to it.
    engine->addServerProbeTask(withConnector, taskLog.logger());
    EXPECT_EQ(nullptr, connectors.at(0));

    Params other = withConnector;
    other.serverType = 4;
    engine->notifyServerProbeTaskAllowedAgentsChange(other);
    EXPECT_FALSE(warnings.log->contains("Tried notifying a non-existent ServerProbeTask"));
    other.serverType = ONEWAY_PING;
    other.listenPort = 6001;
    engine->notifyServerProbeTaskAllowedAgentsChange(other);
    EXPECT_TRUE(warnings.log->contains("WARN Tried notifying a non-existent ServerProbeTask"));
    EXPECT_EQ(1, task->agentNotifications);
}

TEST_F(ServerTaskRegistryTest, TheLastClientsRemovalEndsTheTaskAfterTheDelay) {
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false, 7, 9), taskLog.logger());
    engine->addServerProbeTask(params(ONEWAY_THROUGHPUT, 6000, false, 8, 10), taskLog.logger());
    engine->runReady();
    const auto task = made.at(0);
    ASSERT_EQ(1, task->starts.load());

    engine->removeServerProbeTask(params(ONEWAY_PING, 6000, false, 7, 9), milliseconds(500));
    engine->advance(milliseconds(499));
    EXPECT_TRUE(task->isClientAccepted(7, 9, ONEWAY_PING)); // not yet
    engine->advance(milliseconds(1));
    EXPECT_FALSE(task->isClientAccepted(7, 9, ONEWAY_PING));
    EXPECT_TRUE(engine->isRunning(task));

    engine->removeServerProbeTask(params(ONEWAY_THROUGHPUT, 6000, false, 8, 10), milliseconds(0));
    EXPECT_TRUE(engine->isRunning(task)); // the caller returns first
    engine->runReady();
    EXPECT_TRUE(engine->isDone(task));
    EXPECT_EQ(1, engine->callbackCount(task));
    EXPECT_EQ(1, task->shutdowns.load());
    EXPECT_EQ(nullptr, registered(params(ONEWAY_PING, 6000, false)));
    EXPECT_TRUE(engine->getServerProbeTaskResults(params(ONEWAY_PING, 6000, false)).empty());
    EXPECT_TRUE(warnings.log->contains("WARN Tried getting results for non-existent ServerProbeTask"));

    // A later registration makes a new task.
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    EXPECT_EQ(2u, made.size());
}

// The removal waits for its delay on the executor strand while a
// registration takes effect at once: operations on one registration still
// take effect in the order they were called.
TEST_F(ServerTaskRegistryTest, ARegistrationAfterARemovalOfItKeepsItRegistered) {
    const Params p = params(ONEWAY_PING, 6000, false, 7, 9);
    enum Op { REMOVE_NOW, REMOVE_LATER, ADD, ADD_OTHER_CLIENT, ADD_OTHER_TYPE };
    struct Row {
        const char* name;
        std::vector<Op> ops;
        bool registered; ///< 7/9 for ONEWAY_PING in the end
        bool taskStays;  ///< the first task still serves the key
        bool otherType;  ///< 7/9 for ONEWAY_THROUGHPUT in the end
    };
    const Row rows[] = {
        {"remove, add", {REMOVE_NOW, ADD}, true, true, false},
        {"remove after a delay, add", {REMOVE_LATER, ADD}, true, true, false},
        {"remove, add, remove", {REMOVE_NOW, ADD, REMOVE_NOW}, false, false, false},
        {"remove after a delay, add, remove", {REMOVE_LATER, ADD, REMOVE_NOW}, false, false, false},
        {"remove, add, remove after a delay", {REMOVE_NOW, ADD, REMOVE_LATER}, false, false, false},
        {"remove, add another client", {REMOVE_NOW, ADD_OTHER_CLIENT}, false, true, false},
        {"remove, add another type", {REMOVE_NOW, ADD_OTHER_TYPE}, false, true, true},
    };
    uint16_t port = 6000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Params mine = p;
        mine.listenPort = ++port;
        Params other = mine;
        other.taskId = 8;
        Params otherType = mine;
        otherType.serverType = ONEWAY_THROUGHPUT;
        engine->addServerProbeTask(mine, taskLog.logger());
        engine->runReady();
        const auto first = made.back();
        ASSERT_EQ(1, first->starts.load());

        // The strand is held: nothing of the removals happens before runReady.
        for (const Op op : row.ops) {
            switch (op) {
            case REMOVE_NOW:
                engine->removeServerProbeTask(mine, milliseconds(0));
                break;
            case REMOVE_LATER:
                engine->removeServerProbeTask(mine, milliseconds(500));
                break;
            case ADD:
                engine->addServerProbeTask(mine, taskLog.logger());
                break;
            case ADD_OTHER_CLIENT:
                engine->addServerProbeTask(other, taskLog.logger());
                break;
            case ADD_OTHER_TYPE:
                engine->addServerProbeTask(otherType, taskLog.logger());
                break;
            }
        }
        engine->advance(milliseconds(500));
        engine->runReady();

        const auto task = registered(mine);
        EXPECT_EQ(task == first, row.taskStays);
        EXPECT_EQ(engine->isRunning(first), row.taskStays);
        EXPECT_EQ(task && task->isClientAccepted(7, 9, ONEWAY_PING), row.registered);
        EXPECT_EQ(task && task->isClientAccepted(7, 9, ONEWAY_THROUGHPUT), row.otherType);
        if (row.registered) {
            // The host fetches from the task that serves it.
            engine->getServerProbeTaskResults(mine);
        }
    }
    // Neither a fetch nor a removal that was called off looked for a task that was gone.
    EXPECT_FALSE(warnings.log->contains("Tried getting results for non-existent")) << warnings.log->all();
    EXPECT_FALSE(warnings.log->contains("Tried removing non-existent")) << warnings.log->all();
}

// Once the engine stops, a registration would make a task that never ends
// (and that the stop would wait for): the caller is told at once.
TEST_F(ServerTaskRegistryTest, ARegistrationThatCannotTakeEffectThrows) {
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    engine->runReady();
    engine->serverTasks().removeAllServerTasks();
    engine->runReady();
    ASSERT_TRUE(engine->isDone(made.at(0)));
    try {
        engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
        ADD_FAILURE() << "registered after the stop";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("ProbeTaskExecutor::addServerProbeTask called after the executor was stopped", e.what());
    }
    EXPECT_EQ(1u, made.size());
    EXPECT_EQ(nullptr, registered(params(ONEWAY_PING, 6000, false)));
}

TEST_F(ServerTaskRegistryTest, OperationsOnAMissingKeyWarn) {
    const Params p = params(4, 6000, false);
    engine->removeServerProbeTask(p, milliseconds(0));
    engine->runReady();
    EXPECT_TRUE(engine->getServerProbeTaskResults(p).empty());
    engine->serverTasks().waitForServerProbeTask(p);
    bool called = false;
    engine->serverTasks().getServerProbeTask(p, [&called](ServerTask&) { called = true; });
    EXPECT_FALSE(called);
    for (const char* text :
         {"WARN Tried removing non-existent ServerProbeTask",
          "WARN Tried getting results for non-existent ServerProbeTask",
          "WARN Tried waiting for non-existent ServerProbeTask", "WARN Tried getting a non-existent ServerProbeTask"}) {
        EXPECT_TRUE(warnings.log->contains(text)) << text;
    }
    // An empty callback for a registered key is the caller's error.
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    EXPECT_THROW(engine->serverTasks().getServerProbeTask(params(ONEWAY_PING, 6000, false),
                                                          boost::function<void(ServerTask&)>()),
                 boost::bad_function_call);
}

// Within the dispatch delay the task has not started: it is ended in place
// of its start, once, with its server stopped, and the engine is told once.
TEST_F(ServerTaskRegistryTest, ARemovalBeforeTheStartTakesTheTaskBack) {
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    const auto task = made.at(0);
    engine->serverTasks().executeRemoveServerProbeTask(params(ONEWAY_PING, 6000, false));
    engine->runReady();
    EXPECT_EQ(0, task->starts.load());
    EXPECT_TRUE(task->isFinished());
    EXPECT_TRUE(taskLog.contains("Task is done (0 ms)"));
    EXPECT_FALSE(taskLog.contains("getTotalElapsedTime"));
    EXPECT_EQ(1, task->shutdowns.load());
    EXPECT_EQ(1, engine->callbackCount(task));
    EXPECT_EQ(ravlet::prober::ProbeTask::ENGINE_END_TEXT, task->abortReason);
    EXPECT_EQ(nullptr, registered(params(ONEWAY_PING, 6000, false)));
    // Its end counts for waiting, too.
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    EXPECT_EQ(2u, made.size());
}

// A task that aborted at its start ended by itself: the registry keeps it
// until the next registration replaces it, and never ends it again.
TEST_F(ServerTaskRegistryTest, ATaskThatEndedByItselfIsReplacedNotEndedAgain) {
    captureFilter = "tcp port 6000";
    engine->failNextCapture("any: no such device");
    engine->addServerProbeTask(params(ONEWAY_PING, 6000, false), taskLog.logger());
    engine->runReady();
    const auto aborted = made.at(0);
    ASSERT_TRUE(engine->isDone(aborted));
    EXPECT_EQ("any: no such device", aborted->abortReason);
    EXPECT_EQ(aborted, registered(params(ONEWAY_PING, 6000, false)));
    // Waiting returns: the task's own end is what it waits for.
    engine->serverTasks().waitForServerProbeTask(params(ONEWAY_PING, 6000, false));

    engine->addServerProbeTask(params(ONEWAY_THROUGHPUT, 6000, false, 8, 10), taskLog.logger());
    engine->runReady();
    ASSERT_EQ(2u, made.size());
    const auto replacement = made[1];
    EXPECT_EQ(replacement, registered(params(ONEWAY_PING, 6000, false)));
    EXPECT_TRUE(engine->isRunning(replacement));
    EXPECT_TRUE(replacement->isClientAccepted(8, 10, ONEWAY_THROUGHPUT));
    EXPECT_FALSE(replacement->isClientAccepted(7, 9, ONEWAY_PING));

    // Removing a client of a task that ends by itself meanwhile does not end it twice.
    replacement->abort("gone");
    engine->removeServerProbeTask(params(ONEWAY_THROUGHPUT, 6000, false, 8, 10), milliseconds(0));
    engine->runReady();
    EXPECT_EQ(1, engine->callbackCount(replacement));
    EXPECT_EQ(nullptr, registered(params(ONEWAY_PING, 6000, false)));
}

} // namespace
} // namespace vx::test
