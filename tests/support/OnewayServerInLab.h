#pragma once
// The one-way TCP server registered on the real engine with worker threads,
// in process in the lab's target (standalone mode, the engine's own
// server-task factory, registrations through its registry): a fixture for
// the suites whose peers reach it from the lab's client. A suite that names
// its registrations gets an engine serving them before each test; one that
// does not starts its engines itself (startEngine).

#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"

#include "lab/Lab.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Eventually.h"
#include "support/OnewayServerOnEngine.h"
#include "support/ServerRegistration.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vx {
namespace test {

/// A throughput stream's result measured the link (SUCCESS), unless the
/// server says it got to the stream's data too late for that, as a loaded
/// machine's server may; its figures are checked apart.
inline ::testing::AssertionResult measuredOrServerLate(ravlet::OnewayMergedServerResults& r) {
    if (r.getStatus() == ravlet::prober::ProbeTaskResult::SUCCESS ||
        (r.getStatus() == ravlet::prober::ProbeTaskResult::CUSTOM_MESSAGE &&
         r.getMessage().rfind("Server could not keep up: the stream's data waited ", 0) == 0)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << r.statusText() << ": " << r.summary();
}

class OnewayServerInLab : public lab::LabSuite {
public:
    using Params = ravlet::prober::IProbeTaskExecutor::ServerProbeTaskParameters;
    using Engine = ravlet::prober::ProbeTaskExecutor;

    /// One registration of the agent's task with the server on `port`.
    static Params registration(int32_t type, ravlet::TaskId taskId, ravlet::AgentId agentId, uint16_t port,
                               bool ipv6 = false) {
        return serverRegistration(type, taskId, agentId, port, ipv6);
    }

protected:
    /// No engine before the tests: they start their own.
    OnewayServerInLab() = default;

    /// Before each test, `engine` serves the registrations (logging to
    /// `loggerName`), `watched`'s server task has started and its port
    /// listens in the target; else the test fails there.
    OnewayServerInLab(std::string loggerName, std::vector<Params> registrations, Params watched)
        : loggerName_(std::move(loggerName)), registrations_(std::move(registrations)), watched_(std::move(watched)) {}

    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    void SetUp() override {
        LabSuite::SetUp();
        if (IsSkipped() || registrations_.empty()) {
            return;
        }
        engine = startEngine(loggerName_, registrations_);
        ASSERT_TRUE(eventually(
            [&] {
                const auto task = serverTask(watched_);
                return task && task->hasStarted() && listening(watched_.listenPort);
            },
            std::chrono::seconds(60)));
    }

    void TearDown() override {
        if (engine) {
            engine->stop();
        }
    }

    /// A started engine in the target with the registrations made there, in turn.
    std::shared_ptr<Engine> startEngine(const std::string& loggerName, const std::vector<Params>& registrations) const {
        return lab().runIn(lab().target(), [loggerName, registrations] {
            Engine::setStandaloneMode(true);
            const auto logger = log4cxx::Logger::getLogger(loggerName);
            auto executor = std::make_shared<Engine>(logger, 2, 1, false);
            executor->start();
            for (const auto& p : registrations) {
                executor->addServerProbeTask(p, logger);
            }
            return executor;
        });
    }

    /// Whether a TCP socket of the target listens on `port`.
    bool listening(uint16_t port) const {
        return lab().run(lab().target(), "ss -ltnH").output.find(":" + std::to_string(port) + " ") != std::string::npos;
    }

    /// The most bytes that one connection to `port` of the target has
    /// received so far: what reached the server's kernel, read or not.
    uint64_t bytesReceivedOn(uint16_t port) const {
        const std::string output =
            lab().run(lab().target(), "ss -tniH state established 'sport = :" + std::to_string(port) + "'").output;
        static const std::regex received("bytes_received:([0-9]+)");
        uint64_t most = 0;
        for (auto it = std::sregex_iterator(output.begin(), output.end(), received); it != std::sregex_iterator();
             ++it) {
            most = std::max<uint64_t>(most, std::stoull((*it)[1].str()));
        }
        return most;
    }

    /// The server task registered with `engine` under the parameters' key; empty when none.
    std::shared_ptr<ravlet::OnewayTcpServerProbeTask> serverTask(const Params& p) const {
        return registeredOnewayServer(*engine, p);
    }

    std::shared_ptr<Engine> engine;

private:
    std::string loggerName_;
    std::vector<Params> registrations_;
    Params watched_;
};

} // namespace test
} // namespace vx
