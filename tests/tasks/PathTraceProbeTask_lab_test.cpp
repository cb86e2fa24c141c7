// The path-trace task on the real engine in the lab's client, through a chain
// of three routers: the connection task measures the connection first (ICMP
// and TCP), then the trace must find the routers and the target by the
// addresses that face the client, as tracepath does; a silent router leaves
// a star at its hop, a silent target a run of trailing stars.
//
// MPLS label stacks and redirects do not come from the lab's routers; crafted
// replies on the fake engine cover them (PathTraceProbeTask_test.cpp).

#include "PathTraceProbeTask.h"

#include "ConnectionTask.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vx::ravlet {
namespace {

using net::Layer4Protocol;
using prober::ProbeTaskResult;

constexpr int ROUTERS = 3;
constexpr uint16_t PORT = 80; // TCP: the target's silent listener; UDP: nobody

struct TraceRun {
    ProbeTaskResult::Status connectionStatus = ProbeTaskResult::UNDEFINED;
    ProbeTaskResult::Status status = ProbeTaskResult::UNDEFINED;
    std::string statusText;
    std::vector<std::string> hops; ///< the address of each entry, "*" for a star
    std::string report;
};

const char* kindName(Layer4Protocol kind) {
    return kind == Layer4Protocol::TCP ? "TCP" : kind == Layer4Protocol::UDP ? "UDP" : "ICMP";
}

class PathTraceLab : public lab::LabSuite {
protected:
    static void buildChain(bool silentRouter2, bool silentTarget) {
        lab::LabOptions options;
        options.routers = ROUTERS;
        options.silentTarget = silentTarget;
        if (silentRouter2) {
            options.silentRoutersAt = {2};
            // A silent router cannot report a smaller MTU either.
            options.mtu = options.mtu2 = 1500;
        }
        buildLab(options);
    }

    static std::string address(const lab::Host& host, bool ipv6) {
        return (ipv6 ? host.ipv6() : host.ipv4()).to_string();
    }

    // Router 1 to 3 and the target, each by its address towards the client;
    // `silent` hops (1-based) as stars.
    static std::vector<std::string> chain(bool ipv6, int silent = 0) {
        std::vector<std::string> hops;
        for (int k = 1; k <= ROUTERS; ++k) {
            hops.push_back(k == silent ? "*" : address(lab().router(k), ipv6));
        }
        hops.push_back(address(lab().target(), ipv6));
        return hops;
    }

    // One trace from the client to the target, after a connection task on
    // the same connection when `measure` is set.
    static TraceRun trace(bool ipv6, Layer4Protocol kind, bool measure, int maxTimeoutMs = 2000) {
        const std::string target = address(lab().target(), ipv6);
        return lab().runIn(lab().client(), [=] {
            prober::ProbeTaskExecutor::setStandaloneMode(true);
            const auto logger = log4cxx::Logger::getLogger("vx.test.trace");
            auto executor = std::make_shared<prober::ProbeTaskExecutor>(logger, 1, 1, false);
            executor->start();
            net::ConnectionParameters params(target, kind == Layer4Protocol::ICMP ? 0 : PORT, "", nullptr);
            params.setLayer4Protocol(kind);
            auto connection = executor->createConnection(params);
            TraceRun run;
            if (measure) {
                auto connect = std::make_shared<ConnectionTask>(logger, connection, boost::posix_time::seconds(2));
                executor->addProbeTask(connect);
                executor->waitForProbeTask(connect);
                run.connectionStatus = connect->getResults()->getStatus();
            }
            auto task = std::make_shared<PathTraceProbeTask>(logger, connection, maxTimeoutMs, 3, 3, true, false);
            // A bound for the whole trace, far beyond what it needs.
            task->setHardDeadline(boost::posix_time::seconds(60));
            executor->addProbeTask(task);
            executor->waitForProbeTask(task);
            const auto& result = task->getTraceResults();
            run.status = result.getStatus();
            run.statusText = result.statusText();
            for (const auto& entry : result.entries) {
                run.hops.push_back(entry.address);
            }
            run.report = task->getResults()->report();
            executor->stop();
            return run;
        });
    }

    // What tracepath finds from the client: per hop the address of the
    // answer that was not a path-MTU report, "*" where nothing answered.
    static std::vector<std::string> tracepath(bool ipv6) {
        const std::string target = address(lab().target(), ipv6);
        const lab::CommandResult out =
            lab().run(lab().client(), std::string("tracepath -n -m 8 ") + (ipv6 ? "-6 " : "-4 ") + target, 60);
        EXPECT_TRUE(out.ok()) << out.output;
        std::map<int, std::string> byHop;
        const std::regex line(R"(^\s*(\d+):\s+(\S+))");
        std::istringstream lines(out.output);
        for (std::string text; std::getline(lines, text);) {
            std::smatch match;
            if (!std::regex_search(text, match, line) || text.find("pmtu") != std::string::npos) {
                continue;
            }
            byHop[std::stoi(match[1])] = match[2] == "no" ? "*" : std::string(match[2]);
        }
        std::vector<std::string> hops;
        for (const auto& hop : byHop) {
            hops.push_back(hop.second);
        }
        return hops;
    }
};

class PathTraceChainLab : public PathTraceLab {
protected:
    static void SetUpTestSuite() { buildChain(false, false); }
};

TEST_F(PathTraceChainLab, FindsEveryRouterAndTheTargetAsTracepathDoes) {
    for (bool ipv6 : {false, true}) {
        const std::vector<std::string> expected = chain(ipv6);
        EXPECT_EQ(expected, tracepath(ipv6)) << (ipv6 ? "IPv6" : "IPv4");
        auto listener =
            lab().runIn(lab().target(), [ipv6] { return std::make_unique<test::SilentListener>(ipv6, PORT); });
        for (auto kind : {Layer4Protocol::ICMP, Layer4Protocol::UDP, Layer4Protocol::TCP}) {
            SCOPED_TRACE(std::string(kindName(kind)) + (ipv6 ? " IPv6" : " IPv4"));
            // A UDP connection without a payload kind cannot be measured: nothing answers it.
            const bool measure = kind != Layer4Protocol::UDP;
            const TraceRun run = trace(ipv6, kind, measure);
            if (measure) {
                EXPECT_EQ(ProbeTaskResult::SUCCESS, run.connectionStatus);
            }
            EXPECT_EQ(ProbeTaskResult::SUCCESS, run.status) << run.statusText;
            // TCP: the last entry is the target's acknowledgement of a probe
            // on the connection the connection task opened.
            EXPECT_EQ(expected, run.hops) << run.report;
        }
    }
}

class PathTraceSilentRouterLab : public PathTraceLab {
protected:
    static void SetUpTestSuite() { buildChain(true, false); }
};

TEST_F(PathTraceSilentRouterLab, StarAtItsHopThenTheRest) {
    for (bool ipv6 : {false, true}) {
        EXPECT_EQ(chain(ipv6, 2), tracepath(ipv6)) << (ipv6 ? "IPv6" : "IPv4");
        for (auto kind : {Layer4Protocol::ICMP, Layer4Protocol::UDP}) {
            SCOPED_TRACE(std::string(kindName(kind)) + (ipv6 ? " IPv6" : " IPv4"));
            const TraceRun run = trace(ipv6, kind, kind == Layer4Protocol::ICMP, 1000);
            EXPECT_EQ(ProbeTaskResult::SUCCESS, run.status) << run.statusText;
            EXPECT_EQ(chain(ipv6, 2), run.hops) << run.report;
        }
    }
}

class PathTraceSilentTargetLab : public PathTraceLab {
protected:
    static void SetUpTestSuite() { buildChain(false, true); }
};

TEST_F(PathTraceSilentTargetLab, EndsAfterItsTrailingStars) {
    for (bool ipv6 : {false, true}) {
        for (auto kind : {Layer4Protocol::ICMP, Layer4Protocol::UDP}) {
            SCOPED_TRACE(std::string(kindName(kind)) + (ipv6 ? " IPv6" : " IPv4"));
            const TraceRun run = trace(ipv6, kind, kind == Layer4Protocol::ICMP, 500);
            if (kind == Layer4Protocol::ICMP) {
                EXPECT_EQ(ProbeTaskResult::TIMEOUT, run.connectionStatus);
            }
            EXPECT_EQ(ProbeTaskResult::SUCCESS, run.status) << run.statusText;
            std::vector<std::string> expected = chain(ipv6);
            expected.back() = "*";
            expected.insert(expected.end(), 2, "*");
            EXPECT_EQ(expected, run.hops) << run.report;
        }
    }
}

} // namespace
} // namespace vx::ravlet
