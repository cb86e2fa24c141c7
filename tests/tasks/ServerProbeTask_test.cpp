#include "ServerProbeTask.h"

#include "support/FakeEngine.h"
#include "support/LogCapture.h"
#include "support/StubServerTask.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::test {
namespace {

using ravlet::ANY_SERVER_TYPE;
using ravlet::ONEWAY_PING;
using ravlet::ONEWAY_THROUGHPUT;
using ravlet::ServerProbeTask;
using ravlet::ServerType;
using ravlet::net::Layer4Protocol;
using ravlet::prober::ProbeTaskResult;

int countOf(const std::vector<std::string>& messages, const std::string& text) {
    int n = 0;
    for (const auto& message : messages) {
        n += message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class ServerProbeTaskTest : public ::testing::Test {
protected:
    LogCapture log{"vx.test.ServerProbeTask"};
    std::shared_ptr<StubServerTask> task = std::make_shared<StubServerTask>(log.logger(), nullptr);
};

TEST_F(ServerProbeTaskTest, StartsWithTheCatchAllClientOnly) {
    EXPECT_EQ(1, countOf(log.messages(), "Task/Client 0/0: client agent added"));
    EXPECT_TRUE(task->hasNoClientsLeft());
    EXPECT_EQ(0, task->countClientRegistrations());
    EXPECT_TRUE(task->getAllowedAgentIds().empty());
    EXPECT_TRUE(task->isServerTask());
    EXPECT_FALSE(task->getCheckDuplicates());
    // Until its registry says otherwise, an agent's task.
    EXPECT_FALSE(task->isStandaloneMode());
}

// A peer claiming the catch-all identifiers is let in only in standalone mode.
TEST_F(ServerProbeTaskTest, TheCatchAllIsASentinelOutsideStandaloneMode) {
    struct Row {
        bool standalone;
        ServerType type;
        bool accepted;
    };
    const Row rows[] = {
        {false, ONEWAY_PING, false},
        {false, ONEWAY_THROUGHPUT, false},
        {false, ANY_SERVER_TYPE, false},
        {true, ONEWAY_PING, true},
        {true, ONEWAY_THROUGHPUT, true},
        {true, ANY_SERVER_TYPE, true},
        {true, static_cast<ServerType>(4), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.standalone ? "standalone" : "agent") + " type " + std::to_string(row.type));
        task->setStandaloneMode(row.standalone);
        EXPECT_EQ(row.accepted, task->isClientAccepted(0, 0, row.type));
    }
    // A host registering 0/0 does not open it to peers either.
    task->setStandaloneMode(false);
    task->acceptClient(0, 0, ONEWAY_PING);
    EXPECT_FALSE(task->isClientAccepted(0, 0, ONEWAY_PING));
}

TEST_F(ServerProbeTaskTest, AcceptsAClientForTheTypesItHas) {
    task->acceptClient(7, 9, ONEWAY_THROUGHPUT);
    struct Row {
        ravlet::TaskId taskId;
        ravlet::AgentId agentId;
        ServerType type;
        bool accepted;
        bool traced; // "Unexpected UDP packet with task_id/agent_id: "
    };
    const Row rows[] = {
        {7, 9, ONEWAY_PING, false, true},        {7, 9, ONEWAY_THROUGHPUT, true, false},
        {7, 9, ANY_SERVER_TYPE, true, false},    {7, 10, ONEWAY_PING, false, false},
        {8, 9, ONEWAY_THROUGHPUT, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.taskId) + "/" + std::to_string(row.agentId) + " type " +
                     std::to_string(row.type));
        const auto before = countOf(log.messages(), "Unexpected UDP packet with task_id/agent_id: ");
        EXPECT_EQ(row.accepted, task->isClientAccepted(row.taskId, row.agentId, row.type));
        const auto after = countOf(log.messages(), "Unexpected UDP packet with task_id/agent_id: ");
        EXPECT_EQ(row.traced ? before + 1 : before, after);
    }
    EXPECT_FALSE(task->hasNoClientsLeft());
    EXPECT_EQ(std::set<ravlet::AgentId>{9}, task->getAllowedAgentIds());
}

TEST_F(ServerProbeTaskTest, RegistrationsComeAndGoByType) {
    task->acceptClient(7, 9, ONEWAY_PING);
    task->acceptClient(7, 9, ONEWAY_PING);
    task->acceptClient(7, 9, ONEWAY_THROUGHPUT);
    task->acceptClient(8, 11, ONEWAY_PING);
    // One message per new type; the repeat logs nothing.
    EXPECT_EQ(2, countOf(log.messages(), "Task/Client 7/9: client agent added"));
    EXPECT_EQ(3, task->countClientRegistrations());
    EXPECT_EQ((std::set<ravlet::AgentId>{9, 11}), task->getAllowedAgentIds());

    task->refuseClient(7, 9, ONEWAY_PING);
    EXPECT_TRUE(task->isClientAccepted(7, 9, ONEWAY_THROUGHPUT));
    task->refuseClient(7, 9, ONEWAY_THROUGHPUT);
    EXPECT_FALSE(task->isClientAccepted(7, 9, ONEWAY_THROUGHPUT));
    EXPECT_FALSE(task->hasNoClientsLeft());

    // Unknown clients and types change nothing but are still logged.
    task->refuseClient(5, 5, ONEWAY_PING);
    task->refuseClient(8, 11, ONEWAY_THROUGHPUT);
    EXPECT_EQ(1, countOf(log.messages(), "Task/Client 5/5: client agent removed"));
    EXPECT_TRUE(task->isClientAccepted(8, 11, ONEWAY_PING));

    task->refuseClient(8, 11, ONEWAY_PING);
    EXPECT_TRUE(task->hasNoClientsLeft());
    EXPECT_EQ(0, task->countClientRegistrations());
}

// Taking the catch-all's own registration back would make the last real
// client count as none, and the engine end its server under it.
TEST_F(ServerProbeTaskTest, TheCatchAllRegistrationStays) {
    task->acceptClient(7, 9, ONEWAY_PING);
    task->refuseClient(0, 0, ANY_SERVER_TYPE);
    EXPECT_FALSE(task->hasNoClientsLeft());
    task->refuseClient(7, 9, ONEWAY_PING);
    EXPECT_TRUE(task->hasNoClientsLeft());
    EXPECT_EQ(0, task->countClientRegistrations());
}

TEST_F(ServerProbeTaskTest, NotifiesTheAllowedAgents) {
    task->acceptClient(7, 9, ONEWAY_PING);
    task->acceptClient(8, 9, ONEWAY_THROUGHPUT);
    task->acceptClient(8, 12, ONEWAY_THROUGHPUT);
    task->notifyAllowedAgentsChange();
    EXPECT_EQ(1, task->agentNotifications);
    EXPECT_EQ((std::set<ravlet::AgentId>{9, 12}), task->acceptedAgentIds);
}

TEST_F(ServerProbeTaskTest, ConnectionIndexMapsOneConnectionToOneClient) {
    ravlet::TaskId taskId = -1;
    ravlet::AgentId agentId = -1;
    EXPECT_FALSE(task->getTaskIdentifier("198.18.0.2", Layer4Protocol::UDP, 5000, taskId, agentId));
    EXPECT_EQ(1, countOf(log.messages(), "Unexpected UDP packet from 198.18.0.2:5000"));
    EXPECT_EQ(-1, taskId);

    task->addClientConnection("198.18.0.2", Layer4Protocol::UDP, 5000, 7, 9);
    ASSERT_TRUE(task->getTaskIdentifier("198.18.0.2", Layer4Protocol::UDP, 5000, taskId, agentId));
    EXPECT_EQ(7, taskId);
    EXPECT_EQ(9, agentId);
    // The same address over another protocol or port is another connection.
    EXPECT_FALSE(task->getTaskIdentifier("198.18.0.2", Layer4Protocol::TCP, 5000, taskId, agentId));
    EXPECT_FALSE(task->getTaskIdentifier("198.18.0.2", Layer4Protocol::UDP, 5001, taskId, agentId));

    // The same client from a new connection: its old one goes.
    task->addClientConnection("198.18.0.3", Layer4Protocol::UDP, 5000, 7, 9);
    EXPECT_FALSE(task->getTaskIdentifier("198.18.0.2", Layer4Protocol::UDP, 5000, taskId, agentId));
    // The same connection for another client: the connection changes hands.
    task->addClientConnection("198.18.0.3", Layer4Protocol::UDP, 5000, 8, 10);
    ASSERT_TRUE(task->getTaskIdentifier("198.18.0.3", Layer4Protocol::UDP, 5000, taskId, agentId));
    EXPECT_EQ(8, taskId);
    EXPECT_EQ(3, countOf(log.messages(), ": connection added"));

    // Refusing a client drops its connection, whatever types it keeps.
    task->acceptClient(8, 10, ONEWAY_PING);
    task->acceptClient(8, 10, ONEWAY_THROUGHPUT);
    task->refuseClient(8, 10, ONEWAY_PING);
    EXPECT_FALSE(task->getTaskIdentifier("198.18.0.3", Layer4Protocol::UDP, 5000, taskId, agentId));
}

std::shared_ptr<StubServerResult> resultFor(ravlet::TaskId taskId, ravlet::AgentId agentId, ServerType type) {
    auto result = std::make_shared<StubServerResult>(taskId, agentId, type);
    result->status_ = ProbeTaskResult::SUCCESS;
    return result;
}

TEST_F(ServerProbeTaskTest, TakesResultsByExactTypeAndTask) {
    const auto first = resultFor(1, 9, ONEWAY_PING);
    const auto second = resultFor(2, 9, ONEWAY_PING);
    const auto third = resultFor(1, 9, ONEWAY_PING);
    const auto throughput = resultFor(1, 9, ONEWAY_THROUGHPUT);
    for (const auto& result : {first, second, third, throughput}) {
        task->addResults(result);
    }
    EXPECT_EQ(4, countOf(log.messages(), "Task is done: stub summary"));

    struct Take {
        ServerType type;
        ravlet::TaskId taskId;
        std::vector<std::shared_ptr<StubServerResult>> expected;
    };
    const Take takes[] = {
        {ONEWAY_PING, 1, {first, third}},
        {ONEWAY_PING, 1, {}},
        {ONEWAY_THROUGHPUT, 2, {}},
        // the type is compared whole, not as a bit mask
        {static_cast<ServerType>(ONEWAY_PING | ONEWAY_THROUGHPUT), 1, {}},
        {ONEWAY_THROUGHPUT, 1, {throughput}},
        {ONEWAY_PING, 2, {second}},
    };
    for (const Take& take : takes) {
        SCOPED_TRACE("type " + std::to_string(take.type) + " task " + std::to_string(take.taskId));
        const auto taken = task->takeResults(take.type, take.taskId);
        ASSERT_EQ(take.expected.size(), taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(take.expected[i], taken[i]);
        }
    }
}

std::shared_ptr<StubServerResult> resultWith(ravlet::TaskId taskId, ProbeTaskResult::Status status) {
    auto result = resultFor(taskId, 9, ONEWAY_PING);
    result->status_ = status;
    return result;
}

/// Results are told apart by the round they carry.
std::vector<int> roundsOf(const ServerProbeTask::TaskResultVector& results) {
    std::vector<int> rounds;
    for (const auto& result : results) {
        rounds.push_back(result->round_);
    }
    return rounds;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i <= last; ++i) {
        out.push_back(i);
    }
    return out;
}

// One client's results, which any peer that knows its identifiers can make
// (a connection that sends a header and closes leaves one), never push out
// another client's: the flooding client pays for its own, keeps its newest,
// and says so in a WARN that names it.
TEST_F(ServerProbeTaskTest, OneClientsFloodNeverPushesOutAnothersResult) {
    const int perClient = static_cast<int>(ServerProbeTask::MAX_RESULTS_PER_CLIENT);
    const int store = static_cast<int>(ServerProbeTask::MAX_STORED_RESULTS);
    struct Row {
        int flood;
        ProbeTaskResult::Status status;
    };
    const Row rows[] = {
        {perClient, ProbeTaskResult::NO_DATA},
        {perClient + 1, ProbeTaskResult::NO_DATA},
        {store + 500, ProbeTaskResult::NO_DATA},
        {store + 500, ProbeTaskResult::SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.flood) + " of status " + std::to_string(row.status));
        LogCapture rowLog("vx.test.ServerProbeTask.bound");
        const auto server = std::make_shared<StubServerTask>(rowLog.logger(), nullptr);
        const auto legitimate = resultWith(2, ProbeTaskResult::SUCCESS);
        server->addResults(legitimate);
        for (int i = 0; i < row.flood; ++i) {
            auto junk = resultWith(1, row.status);
            junk->round_ = i;
            server->addResults(junk);
            ASSERT_LE(server->storedResultCount(1, 9), ServerProbeTask::MAX_RESULTS_PER_CLIENT);
        }
        EXPECT_EQ(server->storedResultCount(), std::min(row.flood, perClient) + 1u);
        const auto kept = server->takeResults(ONEWAY_PING, 2);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], legitimate);
        // The flooder keeps its newest, in order.
        EXPECT_EQ(roundsOf(server->takeResults(ONEWAY_PING, 1)),
                  range(std::max(0, row.flood - perClient), row.flood - 1));
        const bool dropped = row.flood > perClient;
        EXPECT_EQ(rowLog.contains("Dropped the"), dropped) << ::testing::PrintToString(rowLog.messages());
        EXPECT_EQ(countOf(rowLog.messages(), "Task/Client 1/9: Dropped the 1 oldest results: nobody fetched them"),
                  dropped ? 1 : 0);
        EXPECT_EQ(countOf(rowLog.messages(), "Task/Client 2/9"), 0);
    }
}

// Within a client, results without figures go first, then the oldest.
TEST_F(ServerProbeTaskTest, AClientsResultsWithoutFiguresGoBeforeItsMeasuredOnes) {
    const int perClient = static_cast<int>(ServerProbeTask::MAX_RESULTS_PER_CLIENT);
    struct Row {
        const char* name;
        int measuredFirst;  ///< measured results added first
        int withoutFigures; ///< then results without figures
        int measuredAfter;  ///< then measured ones again
        std::vector<int> keptMeasured;
        size_t keptWithoutFigures;
    };
    // Measured results carry rounds 0.. in the order added; the others 100000 on.
    const Row rows[] = {
        {"one over: a result without figures goes", 1, perClient, 0, {0}, static_cast<size_t>(perClient - 1)},
        {"measured ones push out every one without figures first", 10, perClient - 10, perClient,
         range(10 + 0, 10 + perClient - 1), 0},
        {"measured ones push each other out oldest first", perClient + 5, 0, 0, range(5, perClient + 4), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto server = std::make_shared<StubServerTask>(log.logger(), nullptr);
        int round = 0;
        for (int i = 0; i < row.measuredFirst; ++i) {
            auto result = resultWith(1, ProbeTaskResult::SUCCESS);
            result->round_ = round++;
            server->addResults(result);
        }
        for (int i = 0; i < row.withoutFigures; ++i) {
            auto result = resultWith(1, ProbeTaskResult::NO_DATA);
            result->round_ = 100000 + i;
            server->addResults(result);
        }
        for (int i = 0; i < row.measuredAfter; ++i) {
            auto result = resultWith(1, ProbeTaskResult::SUCCESS);
            result->round_ = round++;
            server->addResults(result);
        }
        std::vector<int> measured;
        size_t withoutFigures = 0;
        for (const auto& result : server->takeResults(ONEWAY_PING, 1)) {
            if (result->getStatus() == ProbeTaskResult::NO_DATA) {
                ++withoutFigures;
            } else {
                measured.push_back(result->round_);
            }
        }
        EXPECT_EQ(measured, row.keptMeasured);
        EXPECT_EQ(withoutFigures, row.keptWithoutFigures);
    }
}

// The store as a whole is bounded too (a host that never fetches, clients
// that come and go): when it is full, the client holding the most results
// pays (its oldest first), the newcomer's own client among equals.
TEST_F(ServerProbeTaskTest, AFullStoreIsPaidForByTheClientHoldingTheMost) {
    const size_t max = ServerProbeTask::MAX_STORED_RESULTS;
    const size_t perClient = ServerProbeTask::MAX_RESULTS_PER_CLIENT;

    // Single results of ever new clients: the oldest goes.
    for (size_t i = 0; i < max; ++i) {
        task->addResults(resultFor(static_cast<ravlet::TaskId>(i + 1), 9, ONEWAY_PING));
    }
    EXPECT_EQ(0, countOf(log.messages(), "oldest results"));
    task->addResults(resultFor(static_cast<ravlet::TaskId>(max + 1), 9, ONEWAY_PING));
    EXPECT_EQ(task->storedResultCount(), max);
    EXPECT_EQ(1, countOf(log.messages(), "Task/Client 1/9: Dropped the 1 oldest results: nobody fetched them"));
    EXPECT_TRUE(task->takeResults(ONEWAY_PING, 1).empty());
    for (ravlet::TaskId taskId : {ravlet::TaskId(2), ravlet::TaskId(max + 1)}) {
        EXPECT_EQ(task->takeResults(ONEWAY_PING, taskId).size(), 1u) << taskId;
    }

    // Clients each at their own bound fill the store: a light newcomer takes
    // the place of one result of the heaviest; a heavy one pays itself.
    const auto full = std::make_shared<StubServerTask>(log.logger(), nullptr);
    const size_t heavy = max / perClient;
    for (size_t client = 0; client < heavy; ++client) {
        for (size_t i = 0; i < perClient - (client == 3 ? 1 : 0); ++i) {
            full->addResults(resultFor(static_cast<ravlet::TaskId>(100 + client), 9, ONEWAY_PING));
        }
    }
    full->addResults(resultFor(1, 9, ONEWAY_PING));
    full->addResults(resultFor(1, 9, ONEWAY_PING));
    EXPECT_EQ(full->storedResultCount(), max);
    EXPECT_EQ(full->storedResultCount(1, 9), 2u);
    EXPECT_EQ(full->storedResultCount(100, 9), perClient - 1); // the heaviest with the oldest paid
    EXPECT_EQ(full->storedResultCount(101, 9), perClient);
    full->addResults(resultFor(103, 9, ONEWAY_PING)); // one short of its bound, as heavy as the heaviest now
    EXPECT_EQ(full->storedResultCount(103, 9), perClient - 1);
    EXPECT_EQ(full->storedResultCount(101, 9), perClient);
    EXPECT_EQ(full->storedResultCount(1, 9), 2u);
}

// A full store drops results without figures first, whoever holds them: a
// flood of them spread over many registered clients' identifiers (one
// connection each that sends a header and closes) never costs a client what
// it measured. Only a store of measured results drops a measured one, of the
// client holding the most.
TEST_F(ServerProbeTaskTest, AFullStoreDropsResultsWithoutFiguresBeforeAnyMeasuredOne) {
    const size_t max = ServerProbeTask::MAX_STORED_RESULTS;
    const size_t perClient = ServerProbeTask::MAX_RESULTS_PER_CLIENT;
    // Clients firstTask.. each add `each` results of the status, in turn.
    struct Batch {
        ravlet::TaskId firstTask;
        size_t clients;
        size_t each;
        ProbeTaskResult::Status status;
    };
    struct Row {
        const char* name;
        std::vector<Batch> batches;
        std::vector<std::pair<ravlet::TaskId, size_t>> kept; ///< what clients hold then
    };
    const auto S = ProbeTaskResult::SUCCESS;
    const auto N = ProbeTaskResult::NO_DATA;
    const Row rows[] = {
        {"a measured result, then results without figures of 12000 clients",
         {{1, 1, 1, S}, {1000, 12000, 1, N}},
         {{1, 1}, {1000, 0}, {1000 + 12000 - max, 0}, {1000 + 12000 - max + 1, 1}, {1000 + 12000 - 1, 1}}},
        {"results without figures go before the measured ones of clients holding more",
         {{1, 1, 1, S}, {100, 9, perClient, S}, {2000, 1000, 1, N}},
         {{1, 1}, {100, perClient}, {108, perClient}, {2000, 0}, {2001, 1}, {2999, 1}}},
        {"among results without figures, the client holding the most of them pays",
         {{1, 1, 1, S}, {2000, 1, 5, N}, {100, 9, perClient, S}, {3000, 1, 2000, N}},
         {{1, 1}, {2000, 5}, {100, perClient}, {3000, perClient - 6}}},
        {"measured results only: the client holding the most pays",
         {{1, 1, 1, S}, {100, 9, perClient, S}, {5000, 1001, 1, S}},
         {{1, 1}, {100, perClient - 1}, {101, perClient - 1}, {102, perClient}, {5000, 1}, {6000, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture rowLog("vx.test.ServerProbeTask.store");
        const auto server = std::make_shared<StubServerTask>(rowLog.logger(), nullptr);
        size_t added = 0;
        for (const Batch& batch : row.batches) {
            for (size_t client = 0; client < batch.clients; ++client) {
                for (size_t i = 0; i < batch.each; ++i) {
                    auto result = resultFor(batch.firstTask + static_cast<ravlet::TaskId>(client), 9, ONEWAY_PING);
                    result->status_ = batch.status;
                    server->addResults(result);
                    ++added;
                }
            }
        }
        EXPECT_EQ(server->storedResultCount(), std::min(added, max));
        EXPECT_EQ(server->droppedResultCount(), added - std::min(added, max));
        for (const auto& [taskId, count] : row.kept) {
            EXPECT_EQ(server->storedResultCount(taskId, 9), count) << "task " << taskId;
        }
        // However many went, one line has told it so far (no engine, no timer to tell the rest).
        EXPECT_EQ(countOf(rowLog.messages(), "Dropped the"), added > max ? 1 : 0);
    }
}

// Drops are warnings any peer can cause at its own rate: bounded in all, not
// per client. The first is told at once, as it is; the rest within the
// interval in one line at its end, with their count and the client whose
// results caused the most; a drop after a quiet interval is told at once again.
TEST_F(ServerProbeTaskTest, DropsAreToldOncePerIntervalInAllWithTheirCount) {
    auto engine = FakeEngine::create();
    engine->addProbeTask(task);
    engine->runReady();
    const size_t max = ServerProbeTask::MAX_STORED_RESULTS;
    const auto withoutFigures = [](ravlet::TaskId taskId) {
        auto result = resultFor(taskId, 9, ONEWAY_PING);
        result->status_ = ProbeTaskResult::NO_DATA;
        return result;
    };
    // A full store of one-result clients, then as many new ones, within one interval.
    for (size_t i = 0; i < 2 * max; ++i) {
        task->addResults(withoutFigures(static_cast<ravlet::TaskId>(1 + i)));
    }
    EXPECT_EQ(task->droppedResultCount(), max);
    EXPECT_EQ(countOf(log.messages(), "Dropped the"), 1);
    EXPECT_EQ(1, countOf(log.messages(), "Task/Client 1/9: Dropped the 1 oldest results: nobody fetched them"));
    engine->advance(ServerProbeTask::PEER_WARNING_INTERVAL - boost::posix_time::milliseconds(1));
    EXPECT_EQ(countOf(log.messages(), "Dropped the"), 1);
    engine->advance(boost::posix_time::milliseconds(1));
    ASSERT_EQ(countOf(log.messages(), "Dropped the"), 2) << ::testing::PrintToString(log.messages());
    // The last drop's wording, and the count of all but the first; each came
    // from a client of its own, so none is named as the heaviest, nor at the
    // line's head as the last one's.
    const std::string held = "Dropped the 1 oldest results: nobody fetched them (" + std::to_string(max - 1) +
                             " results dropped since the last such line; spread over many causes)";
    ASSERT_EQ(1, countOf(log.messages(), held)) << ::testing::PrintToString(log.messages());
    for (const auto& message : log.messages()) {
        if (message.find(held) != std::string::npos) {
            EXPECT_EQ(message.find("Task/Client"), std::string::npos) << message;
        }
    }
    // Nothing more is held back: no further line, no timer.
    engine->advance(ServerProbeTask::PEER_WARNING_INTERVAL * 3);
    EXPECT_EQ(countOf(log.messages(), "Dropped the"), 2);
    // After a quiet interval the next drop is told at once, as it is.
    task->addResults(withoutFigures(static_cast<ravlet::TaskId>(1 + 2 * max)));
    EXPECT_EQ(countOf(log.messages(), "Dropped the"), 3);
    EXPECT_EQ(1, countOf(log.messages(), "Task/Client " + std::to_string(max + 1) +
                                             "/9: Dropped the 1 oldest results: nobody fetched them"));
}

TEST_F(ServerProbeTaskTest, KeepsResultsWithoutIdentifiersOnlyInStandaloneMode) {
    struct Row {
        bool standalone;
        ravlet::TaskId taskId;
        ravlet::AgentId agentId;
        bool kept;
    };
    const Row rows[] = {
        {false, 0, 9, false}, {false, 7, 0, false}, {false, 7, 9, true}, {true, 0, 0, true}, {true, 0, 9, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.taskId) + "/" + std::to_string(row.agentId));
        task->setStandaloneMode(row.standalone);
        task->addResults(resultFor(row.taskId, row.agentId, ONEWAY_PING));
        EXPECT_EQ(row.kept ? 1u : 0u, task->takeResults(ONEWAY_PING, row.taskId).size());
    }
}

TEST_F(ServerProbeTaskTest, ACallbackTakesTheResultsInstead) {
    std::vector<std::shared_ptr<ravlet::ServerProbeTaskResult>> seen;
    // The callback runs outside the results lock: it may fetch and replace itself.
    task->setResultsCallback([&](std::shared_ptr<ravlet::ServerProbeTaskResult> result) {
        seen.push_back(result);
        EXPECT_TRUE(task->takeResults(ONEWAY_PING, 7).empty());
        task->setResultsCallback(ServerProbeTask::ResultsCallback());
    });
    task->addResults(resultFor(7, 9, ONEWAY_PING));
    ASSERT_EQ(1u, seen.size());
    task->addResults(resultFor(7, 9, ONEWAY_PING));
    EXPECT_EQ(1u, seen.size());
    EXPECT_EQ(1u, task->takeResults(ONEWAY_PING, 7).size());
}

// With an engine, every result passes its sanity check before it is stored.
TEST_F(ServerProbeTaskTest, ResultsPassTheEnginesSanityCheck) {
    auto engine = FakeEngine::create();
    engine->addProbeTask(task);
    engine->runReady();
    ASSERT_EQ(1, task->starts.load());

    const auto implausible = resultFor(7, 9, ONEWAY_PING);
    implausible->implausible = true;
    const auto undefined = resultFor(7, 9, ONEWAY_PING);
    undefined->status_ = ProbeTaskResult::UNDEFINED;
    const auto failed = resultFor(7, 9, ONEWAY_PING);
    failed->setError("peer went away");
    task->addResults(implausible);
    task->addResults(undefined);
    task->addResults(failed);

    const auto taken = task->takeResults(ONEWAY_PING, 7);
    ASSERT_EQ(3u, taken.size());
    EXPECT_EQ(ProbeTaskResult::SANITY_CHECK_FAILED, taken[0]->status_);
    EXPECT_EQ(ProbeTaskResult::SUCCESS, taken[1]->status_);
    EXPECT_EQ(ProbeTaskResult::CUSTOM_MESSAGE, taken[2]->status_);
    EXPECT_EQ(1, countOf(log.messages(), "Task is done: peer went away"));
}

// A peer can make the server build implausible results at its own rate (a
// ping stream of one ping has no jitter): each still fails its check, and the
// complaints are bounded as the peer's other warnings are.
TEST_F(ServerProbeTaskTest, ComplaintsOfTheSanityCheckAreBoundedInAll) {
    LogScope sanity("vx.sanity");
    auto engine = FakeEngine::create();
    engine->addProbeTask(task);
    engine->runReady();
    for (ravlet::TaskId taskId = 1; taskId <= 500; ++taskId) {
        const auto implausible = resultFor(taskId, 9, ONEWAY_PING);
        implausible->implausible = true;
        task->addResults(implausible);
    }
    EXPECT_EQ(sanity.log->count("WARN "), 1) << sanity.log->all();
    EXPECT_EQ(sanity.log->count("Sanity check failed (clock  diff 0): wrong metrics: stub"), 1);
    engine->advance(ServerProbeTask::PEER_WARNING_INTERVAL);
    EXPECT_EQ(sanity.log->count("WARN "), 2) << sanity.log->all();
    EXPECT_EQ(sanity.log->count("Sanity check failed (clock  diff 0): wrong metrics: stub (499 results failing the "
                                "sanity check since the last such line; spread over many causes)"),
              1);
    for (ravlet::TaskId taskId = 1; taskId <= 500; ++taskId) {
        const auto taken = task->takeResults(ONEWAY_PING, taskId);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0]->status_, ProbeTaskResult::SANITY_CHECK_FAILED);
    }
}

// The warnings held back when a server task ends are told at its end, by
// whichever way it ends (the engine's stop, the engine's end of it at its
// last client's removal, its own abort), not when it is destroyed: a host may
// keep its engine long after, or end its process without letting go of it.
// The flush timer goes with the end: its wait would hold the ended task.
TEST_F(ServerProbeTaskTest, ItsEndTellsTheWarningsHeldBackAndLetsGoOfTheirTimer) {
    struct Row {
        const char* name;
        std::function<void(FakeEngine&, const std::shared_ptr<StubServerTask>&)> end;
    };
    const Row rows[] = {
        {"the engine's stop", [](FakeEngine& engine, const auto&) { engine.finishAllTasks(); }},
        {"the engine's end of it", [](FakeEngine& engine, const auto& server) { engine.endTask(server); }},
        {"its own abort", [](FakeEngine&, const auto& server) { server->abort("pcap error"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogScope sanity("vx.sanity");
        auto engine = FakeEngine::create();
        auto server = std::make_shared<StubServerTask>(log.logger(), nullptr);
        engine->addProbeTask(server);
        engine->runReady();
        for (int i = 0; i < 3; ++i) {
            const auto implausible = resultFor(7, 9, ONEWAY_PING);
            implausible->implausible = true;
            server->addResults(implausible);
        }
        ASSERT_EQ(sanity.log->count("WARN "), 1) << sanity.log->all();
        ASSERT_EQ(engine->pendingTimerCount(), 1u); // the flush
        row.end(*engine, server);
        engine->runReady();
        ASSERT_TRUE(server->isFinished());
        EXPECT_EQ(server->shutdowns.load(), 1);
        // At once, the clock not moved.
        EXPECT_EQ(sanity.log->count("WARN "), 2) << sanity.log->all();
        EXPECT_EQ(sanity.log->count("wrong metrics: stub (2 results failing the sanity check since the last such "
                                    "line; most caused by Task/Client 7/9)"),
                  1)
            << sanity.log->all();
        EXPECT_EQ(engine->pendingTimerCount(), 0u);
        // Nothing is told twice, neither later nor when the task goes.
        engine->advance(ServerProbeTask::PEER_WARNING_INTERVAL * 2);
        server.reset();
        engine.reset();
        EXPECT_EQ(sanity.log->count("WARN "), 2) << sanity.log->all();
    }
}

TEST_F(ServerProbeTaskTest, AbortShutsTheServerDown) {
    ServerProbeTask& base = *task;
    base.ServerProbeTask::abort("pcap error");
    EXPECT_EQ(1, task->shutdowns.load());
    EXPECT_FALSE(task->isFinished());
}

} // namespace
} // namespace vx::test
