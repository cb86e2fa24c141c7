// The one-way TCP server and its peers for scripts/bench-oneway-server. Not a
// test: it prints figures, one line of key=value pairs per role.
//
//   OnewayServer_bench server --port P [--ipv6] --clients N [--throughput] [--expect K] [--limit S]
//       Runs the server engine with clients 1..N (agent 9) registered for
//       one-way pings (or, with --throughput, for throughput only) and prints
//       each result as it comes, then a summary: results, exact ping results
//       (50 of 50, none lost), CPU time of the process from listening to the
//       last result. Stops after K results (default N) or S seconds.
//   OnewayServer_bench pingers --from A --to B --port P --clients N [--count 50] [--interval-ms 10] [--v2]
//       N pingers (tasks 1..N) started together, each sending its pings.
//   OnewayServer_bench throughput --to B --port P --seconds S [--task 1]
//       One throughput stream announcing S + 1 seconds, written for S seconds.

#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/OnewayPinger.h"
#include "support/OnewayThroughputClient.h"

#include <log4cxx/logger.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx::ravlet;
using Params = prober::IProbeTaskExecutor::ServerProbeTaskParameters;

struct Args {
    std::map<std::string, std::string> values;
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = "") const {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    long number(const std::string& name, long fallback) const {
        const auto found = values.find(name);
        return found == values.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
    }
};

Args parse(int argc, char** argv) {
    Args args;
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            continue;
        }
        name = name.substr(2);
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
            args.values[name] = argv[++i];
        } else {
            args.values[name] = "";
        }
    }
    return args;
}

int64_t cpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

int runServer(const Args& args) {
    const auto port = static_cast<uint16_t>(args.number("port", 5001));
    const bool ipv6 = args.has("ipv6");
    const long clients = args.number("clients", 1);
    const bool throughput = args.has("throughput");
    const long expect = args.number("expect", clients);
    const long limit = args.number("limit", 120);

    prober::ProbeTaskExecutor::setStandaloneMode(true);
    const auto logger = log4cxx::Logger::getLogger("vx.bench.onewayServer");
    auto engine = std::make_shared<prober::ProbeTaskExecutor>(logger, 2, 1, false);
    engine->setServerTaskFactory(OnewayTcpServerProbeTask::makeServerTask);
    engine->start();
    std::vector<Params> registrations;
    for (long task = 1; task <= clients; ++task) {
        Params p;
        p.serverType = throughput ? ONEWAY_THROUGHPUT : ONEWAY_PING;
        p.taskId = task;
        p.agentId = 9;
        p.listenPort = port;
        p.ipv6 = ipv6;
        engine->addServerProbeTask(p, logger);
        registrations.push_back(p);
    }
    // The task starts after the engine's dispatch delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("listening=1\n");
    std::fflush(stdout);
    const int64_t cpuStart = cpuMicroseconds();
    int64_t cpuEnd = cpuStart;

    long results = 0;
    long exact = 0;
    uint64_t bytes = 0;
    uint64_t pings = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    while (results < expect && std::chrono::steady_clock::now() < end) {
        for (const auto& registration : registrations) {
            Params fetch = registration;
            fetch.serverType = ONEWAY_PING; // every result of the one-way server carries it
            for (const auto& r : engine->getServerProbeTaskResults(fetch)) {
                const auto merged = std::dynamic_pointer_cast<OnewayMergedServerResults>(r);
                ++results;
                cpuEnd = cpuMicroseconds();
                if (merged && merged->ping) {
                    pings += merged->ping->received;
                    exact +=
                        merged->ping->expected == 50 && merged->ping->received == 50 && merged->ping->lost == 0 ? 1 : 0;
                }
                if (merged && merged->throughput) {
                    bytes += merged->throughput->bytesRx;
                    std::printf("bytes_rx=%llu duration_ms=%llu\n",
                                static_cast<unsigned long long>(merged->throughput->bytesRx),
                                static_cast<unsigned long long>(merged->throughput->duration));
                }
            }
        }
        // Seldom: the polling thread is part of the process whose CPU is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("results=%ld exact=%ld pings=%llu bytes=%llu cpu_us=%lld\n", results, exact,
                static_cast<unsigned long long>(pings), static_cast<unsigned long long>(bytes),
                static_cast<long long>(cpuEnd - cpuStart));
    std::fflush(stdout);
    for (const auto& p : registrations) {
        engine->removeServerProbeTask(p, boost::posix_time::seconds(0));
    }
    engine->stop();
    return results == expect ? 0 : 1;
}

int runPingers(const Args& args) {
    const long clients = args.number("clients", 1);
    std::vector<std::thread> threads;
    std::atomic<long> sent{0};
    std::atomic<bool> go{false};
    for (long task = 1; task <= clients; ++task) {
        vx::test::OnewayPinger::Options options;
        options.source = args.text("from");
        options.destination = args.text("to");
        options.destinationPort = static_cast<uint16_t>(args.number("port", 5001));
        options.sourcePort = static_cast<uint16_t>(20000 + task);
        options.v2 = args.has("v2");
        options.taskId = task;
        options.agentId = 9;
        options.round = 1;
        options.count = static_cast<int>(args.number("count", 50));
        options.intervalMs = static_cast<int>(args.number("interval-ms", 10));
        threads.emplace_back([options, &sent, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            sent += vx::test::OnewayPinger(options).sendPings();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    std::printf("sent=%ld\n", sent.load());
    return 0;
}

int runThroughput(const Args& args) {
    vx::test::OnewayThroughputClient::Options options;
    options.server = args.text("to");
    options.port = static_cast<uint16_t>(args.number("port", 5001));
    options.taskId = args.number("task", 1);
    options.agentId = 9;
    options.round = 1;
    const long seconds = args.number("seconds", 5);
    options.durationSeconds = static_cast<uint8_t>(seconds + 1);
    options.writeFor = std::chrono::seconds(seconds);
    options.chunk = 65536;
    vx::test::OnewayThroughputClient client(options);
    const uint64_t written = client.run();
    client.waitForClose(std::chrono::seconds(seconds + 10));
    std::printf("written=%llu\n", static_cast<unsigned long long>(written));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    const Args args = parse(argc, argv);
    if (role == "server") {
        return runServer(args);
    }
    if (role == "pingers") {
        return runPingers(args);
    }
    if (role == "throughput") {
        return runThroughput(args);
    }
    std::fprintf(stderr, "usage: OnewayServer_bench server|pingers|throughput [options]\n");
    return 2;
}
