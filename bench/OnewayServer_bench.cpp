// The one-way TCP server and its peers for scripts/bench-oneway-server. Not a
// test: it prints figures, one line of key=value pairs per role.
//
//   OnewayServer_bench server --port P [--ipv6] --clients N [--throughput] [--expect K] [--round R]
//                              [--limit S] [--flood-mark FILE] [--hold-mark FILE2] [--warn-log FILE3]
//       Runs the server engine with clients 1..N (agent 9) registered for
//       one-way pings (or, with --throughput, for throughput only) and prints
//       each result as it comes, then a summary: results (of round R only,
//       when given; the others are counted apart), exact ping results (50 of
//       50, none lost), CPU time of the process from listening to the last
//       result, the capture's drop counter, and the process's descriptors and
//       resident memory: before anything came, at their peak, and how long
//       after FILE appeared (a flood's end) the descriptors were back where
//       they started. Stops after K results (default N) or S seconds.
//       With --hold-mark FILE2 it fetches nothing until FILE2 appeared and
//       then a second went by, and prints how many results each client had
//       waiting then, the first client and the others, and how many the
//       bounds dropped (the results bound). With --warn-log FILE3 it writes
//       every warning (WARN and above of the loggers under "vx") to FILE3, one
//       line each, as a host program's log would.
//   OnewayServer_bench pingers --from A --to B --port P --clients N [--count 50] [--interval-ms 10] [--v2]
//       N pingers (tasks 1..N) started together, each sending its pings.
//   OnewayServer_bench throughput --to B --port P --seconds S [--task 1] [--round 1]
//       One throughput stream announcing S + 1 seconds, written for S seconds.
//   OnewayServer_bench flood --to B --port P --count N [--task 1] [--tasks 1] [--round 9999]
//       N connections one after the other, each sending a registered
//       client's throughput header that announces 255 s, then closing; with
//       --tasks M the headers name tasks T..T+M-1 in turn.
//   OnewayServer_bench offset-server --port P --stop-mark FILE [--limit S]
//       Runs the server engine with client 1 (agent 9) registered for
//       one-way pings until FILE appears (or S seconds, default 300), then
//       prints the replies it sent, the capture's counters, the most timer
//       handlers the server task held at once, and the process's resident
//       memory and heap in use: before anything came, at their peak (sampled
//       every 5 ms) and at the end.
//   OnewayServer_bench offset-flood --from A --to B --port P --seconds S [--rate R] [--same-round]
//       Client 1's clock-offset requests for S seconds, R a second (default
//       60000; 0: as fast as the raw socket takes them), each of a new round
//       (or all of one round); counts the replies that come back.

#include "OnewayMergedServerResults.h"
#include "OnewayTcpServerProbeTask.h"
#include "ServerProbeTask.h"
#include "net/OnewayTcpHeader.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/OnewayPinger.h"
#include "support/OnewayThroughputClient.h"
#include "support/ProcessUsage.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx::ravlet;
using vx::test::openDescriptors;
using vx::test::residentKib;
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

// The process's descriptors and resident memory, sampled every 5 ms by a
// thread of its own: the starting values, the peaks, and how long after a
// mark (a file appearing) the descriptors were back at their start.
class Footprint {
public:
    explicit Footprint(std::string markFile) : markFile_(std::move(markFile)) {
        fdsBase_ = openDescriptors();
        rssBase_ = residentKib();
        thread_ = std::thread([this] { run(); });
    }
    ~Footprint() {
        done_ = true;
        thread_.join();
    }
    void print() const {
        std::printf("fds_base=%ld fds_peak=%ld fds_back_ms=%lld rss_base_kib=%ld rss_peak_kib=%ld rss_now_kib=%ld\n",
                    fdsBase_, fdsPeak_.load(), static_cast<long long>(backMs_.load()), rssBase_, rssPeak_.load(),
                    residentKib());
    }

private:
    void run() {
        std::chrono::steady_clock::time_point marked;
        bool seen = false;
        while (!done_.load()) {
            const long fds = openDescriptors();
            fdsPeak_ = std::max(fdsPeak_.load(), fds);
            rssPeak_ = std::max(rssPeak_.load(), residentKib());
            if (!seen && !markFile_.empty() && std::filesystem::exists(markFile_)) {
                seen = true;
                marked = std::chrono::steady_clock::now();
            }
            // The monitor's own directory handle is open while it counts.
            if (seen && backMs_.load() < 0 && fds <= fdsBase_) {
                backMs_ =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - marked)
                        .count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string markFile_;
    long fdsBase_ = 0;
    long rssBase_ = 0;
    std::atomic<long> fdsPeak_{0};
    std::atomic<long> rssPeak_{0};
    std::atomic<long long> backMs_{-1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The capture's counters of the port's server, read on its strand.
bool captureCounters(const std::shared_ptr<prober::ProbeTaskExecutor>& engine, const Params& registration,
                     uint32_t& received, uint32_t& dropped) {
    prober::ProbeTaskPtr task;
    engine->getServerProbeTask(registration, [&task](prober::ServerTask& server) { task = server.shared_from_this(); });
    if (!task) {
        return false;
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, std::pair<uint32_t, uint32_t>>>>();
    auto future = answer->get_future();
    engine->postToTaskStrand(task, [engine, task, answer] {
        uint32_t r = 0;
        uint32_t d = 0;
        const bool ok = engine->getPcapStats(task, r, d);
        answer->set_value({ok, {r, d}});
    });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return false;
    }
    const auto got = future.get();
    received = got.second.first;
    dropped = got.second.second;
    return got.first;
}

// A host program's warning log: WARN and above of every logger under "vx"
// (the server task's and the sanity check's), one line each.
void logWarningsTo(const std::string& path) {
    auto layout = std::make_shared<log4cxx::PatternLayout>("%p %c %m%n");
    auto appender = std::make_shared<log4cxx::FileAppender>(layout, path, false);
    const auto top = log4cxx::Logger::getLogger("vx");
    top->setLevel(log4cxx::Level::getWarn());
    top->addAppender(appender);
}

// Nobody fetches until the mark appears (and a second more, for what the
// server has still to read): then the results each client has waiting.
void holdResults(prober::ProbeTaskExecutor& engine, const std::vector<Params>& registrations, const std::string& mark,
                 std::chrono::steady_clock::time_point end) {
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string waiting;
    size_t stored = 0;
    size_t first = 0;
    uint64_t dropped = 0;
    engine.getServerProbeTask(registrations.front(), [&](prober::ServerTask& task) {
        const auto& server = static_cast<const ServerProbeTask&>(task);
        stored = server.storedResultCount();
        dropped = server.droppedResultCount();
        first = server.storedResultCount(registrations.front().taskId, registrations.front().agentId);
        for (const auto& p : registrations) {
            waiting += (waiting.empty() ? "" : ",") + std::to_string(server.storedResultCount(p.taskId, p.agentId));
        }
    });
    if (registrations.size() > 16) {
        waiting = "-";
    }
    std::printf("held_results=%zu held_per_client=%s held_first=%zu held_others=%zu dropped_results=%llu\n", stored,
                waiting.c_str(), first, stored - first, static_cast<unsigned long long>(dropped));
    std::fflush(stdout);
}

int runServer(const Args& args) {
    const auto port = static_cast<uint16_t>(args.number("port", 5001));
    const bool ipv6 = args.has("ipv6");
    const long clients = args.number("clients", 1);
    const bool throughput = args.has("throughput");
    const long expect = args.number("expect", clients);
    const long limit = args.number("limit", 120);
    const bool oneRound = args.has("round");
    const long round = args.number("round", 0);
    if (args.has("warn-log")) {
        logWarningsTo(args.text("warn-log"));
    }

    prober::ProbeTaskExecutor::setStandaloneMode(true);
    const auto logger = log4cxx::Logger::getLogger("vx.bench.onewayServer");
    // The engine's default server-task factory: the one-way server.
    auto engine = std::make_shared<prober::ProbeTaskExecutor>(logger, 2, 1, false);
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
    const Footprint footprint(args.text("flood-mark"));
    std::printf("listening=1\n");
    std::fflush(stdout);
    const int64_t cpuStart = cpuMicroseconds();
    int64_t cpuEnd = cpuStart;

    long results = 0;
    long others = 0;
    long exact = 0;
    uint64_t bytes = 0;
    uint64_t pings = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    const std::string holdMark = args.text("hold-mark");
    if (!holdMark.empty()) {
        holdResults(*engine, registrations, holdMark, end);
    }
    while (results < expect && std::chrono::steady_clock::now() < end) {
        for (const auto& registration : registrations) {
            Params fetch = registration;
            fetch.serverType = ONEWAY_PING; // every result of the one-way server carries it
            for (const auto& r : engine->getServerProbeTaskResults(fetch)) {
                const auto merged = std::dynamic_pointer_cast<OnewayMergedServerResults>(r);
                if (oneRound && (!merged || merged->round_ != round)) {
                    ++others;
                    continue;
                }
                ++results;
                cpuEnd = cpuMicroseconds();
                if (merged && merged->ping) {
                    pings += merged->ping->received;
                    exact +=
                        merged->ping->expected == 50 && merged->ping->received == 50 && merged->ping->lost == 0 ? 1 : 0;
                }
                if (merged && merged->throughput) {
                    bytes += merged->throughput->bytesRx;
                    // The status text last: it may have spaces.
                    std::printf("bytes_rx=%llu duration_ms=%llu status=%d status_text=%s\n",
                                static_cast<unsigned long long>(merged->throughput->bytesRx),
                                static_cast<unsigned long long>(merged->throughput->duration),
                                static_cast<int>(merged->getStatus()), merged->statusText().c_str());
                }
            }
        }
        // Seldom: the polling thread is part of the process whose CPU is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    uint32_t captured = 0;
    uint32_t dropped = 0;
    const bool counters = captureCounters(engine, registrations.front(), captured, dropped);
    std::printf("results=%ld other_results=%ld exact=%ld pings=%llu bytes=%llu cpu_us=%lld capture_recv=%s "
                "capture_drop=%s\n",
                results, others, exact, static_cast<unsigned long long>(pings), static_cast<unsigned long long>(bytes),
                static_cast<long long>(cpuEnd - cpuStart), counters ? std::to_string(captured).c_str() : "-",
                counters ? std::to_string(dropped).c_str() : "-");
    footprint.print();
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
    options.round = static_cast<int32_t>(args.number("round", 1));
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

int runFlood(const Args& args) {
    const std::string server = args.text("to");
    const auto port = static_cast<uint16_t>(args.number("port", 5001));
    const long count = args.number("count", 5000);
    net::OnewayTcpHeader header(true);
    header.setType(net::ConnectionOnewayTcp::message_type_v2_t::THROUGHPUT);
    header.setDuration(255);
    const long firstTask = args.number("task", 1);
    const long tasks = std::max(1L, args.number("tasks", 1));
    header.setAgentId(9);
    header.setRound(static_cast<int32_t>(args.number("round", 9999)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "flood: --to takes an IPv4 address\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        header.setTaskId(firstTask + i % tasks);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval connectLimit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof(connectLimit));
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 ||
            ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
            ++failed;
        } else {
            ++sent;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("flood_sent=%ld flood_failed=%ld flood_ms=%lld\n", sent, failed, static_cast<long long>(ms));
    return 0;
}

// The clock-offset flood: the server side. Memory is sampled by a thread of
// its own, as the other rows do, with the heap in use beside the resident size.
class HeapPeak {
public:
    HeapPeak() : base_(inUse()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!done_.load()) {
                peak_ = std::max(peak_.load(), inUse());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~HeapPeak() {
        done_ = true;
        thread_.join();
    }
    static long inUse() { return static_cast<long>(mallinfo2().uordblks / 1024); }
    long base() const { return base_; }
    long peak() const { return peak_.load(); }

private:
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

int runOffsetServer(const Args& args) {
    const auto port = static_cast<uint16_t>(args.number("port", 5001));
    const std::string stopMark = args.text("stop-mark");
    const long limit = args.number("limit", 300);
    prober::ProbeTaskExecutor::setStandaloneMode(true);
    const auto logger = log4cxx::Logger::getLogger("vx.bench.onewayServer");
    auto engine = std::make_shared<prober::ProbeTaskExecutor>(logger, 2, 1, false);
    engine->start();
    Params p;
    p.serverType = ONEWAY_PING;
    p.taskId = 1;
    p.agentId = 9;
    p.listenPort = port;
    engine->addServerProbeTask(p, logger);
    // Started, with its capture (and the capture's buffer) open: the baseline includes them.
    std::shared_ptr<OnewayTcpServerProbeTask> task;
    uint32_t ignored = 0;
    for (int i = 0; i < 100 && !(task && task->hasStarted() && captureCounters(engine, p, ignored, ignored)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        engine->getServerProbeTask(p, [&task](prober::ServerTask& server) {
            task = std::static_pointer_cast<OnewayTcpServerProbeTask>(server.shared_from_this());
        });
    }
    if (!task || !task->hasStarted() || !captureCounters(engine, p, ignored, ignored)) {
        std::fprintf(stderr, "offset-server: the server task did not start\n");
        return 1;
    }
    const Footprint footprint("");
    const HeapPeak heap;
    std::atomic<bool> done{false};
    std::atomic<size_t> mostHeld{0};
    std::thread held([&] {
        while (!done.load()) {
            mostHeld = std::max(mostHeld.load(), task->getPendingTimerHandlers());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::printf("listening=1\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    while (!std::filesystem::exists(stopMark) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    held.join();
    uint32_t captured = 0;
    uint32_t dropped = 0;
    const bool counters = captureCounters(engine, p, captured, dropped);
    std::printf("replies=%u most_held=%zu capture_recv=%s capture_drop=%s heap_base_kib=%ld heap_peak_kib=%ld "
                "heap_now_kib=%ld\n",
                engine->getStats().packetsSent.load(), mostHeld.load(),
                counters ? std::to_string(captured).c_str() : "-", counters ? std::to_string(dropped).c_str() : "-",
                heap.base(), heap.peak(), HeapPeak::inUse());
    footprint.print();
    std::fflush(stdout);
    engine->removeServerProbeTask(p, boost::posix_time::seconds(0));
    engine->stop();
    return 0;
}

// The clock-offset flood: the client side. Replies are counted from a raw
// socket that sees every TCP segment arriving in the namespace.
int runOffsetFlood(const Args& args) {
    vx::test::OnewayPinger::Options options;
    options.source = args.text("from");
    options.destination = args.text("to");
    options.destinationPort = static_cast<uint16_t>(args.number("port", 5001));
    options.sourcePort = 40200;
    options.taskId = 1;
    options.agentId = 9;
    options.round = 1000;
    const long seconds = args.number("seconds", 60);
    const long rate = args.number("rate", 60000);
    const bool sameRound = args.has("same-round");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.destination.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "offset-flood: --to takes an IPv4 address\n");
        return 2;
    }
    const int out = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    const int in = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    if (out < 0 || in < 0) {
        std::perror("offset-flood: socket");
        return 1;
    }
    const int buffer = 32 << 20;
    ::setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    timeval wake{0, 100000};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake));
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::thread counting([&] {
        uint8_t frame[2048];
        while (!done.load()) {
            const ssize_t n = ::recv(in, frame, sizeof(frame), 0);
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(tcphdr))) {
                continue;
            }
            const auto* ip = reinterpret_cast<const iphdr*>(frame);
            const size_t ipLength = ip->ihl * 4u;
            if (n < static_cast<ssize_t>(ipLength + sizeof(tcphdr))) {
                continue;
            }
            const auto* tcp = reinterpret_cast<const tcphdr*>(frame + ipLength);
            const size_t data = ipLength + tcp->doff * 4u;
            if (ntohs(tcp->source) != options.destinationPort || n <= static_cast<ssize_t>(data)) {
                continue;
            }
            try {
                const net::OnewayTcpHeader header(frame + data, static_cast<size_t>(n) - data);
                answered += header.getType() == net::ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET_REPLY;
            } catch (const net::OnewayTcpHeader::BufferTooSmall&) {
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long sent = 0;
    long failed = 0;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        if (rate > 0) {
            const auto due = start + std::chrono::microseconds(sent * 1000000LL / rate);
            if (now < due) {
                continue;
            }
        }
        options.round = sameRound ? 1000 : static_cast<int32_t>(1000 + sent + failed);
        const auto bytes = vx::test::OnewayPinger(options)
                               .craft(net::ConnectionOnewayTcp::message_type_v2_t::CLOCK_OFFSET, 0, -1)
                               .getBytes();
        if (::sendto(out, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
            static_cast<ssize_t>(bytes.size())) {
            ++sent;
        } else {
            ++failed;
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Replies still on their way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    counting.join();
    ::close(out);
    ::close(in);
    std::printf("sent=%ld failed=%ld answered=%ld send_ms=%lld\n", sent, failed, answered.load(),
                static_cast<long long>(ms));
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
    if (role == "flood") {
        return runFlood(args);
    }
    if (role == "offset-server") {
        return runOffsetServer(args);
    }
    if (role == "offset-flood") {
        return runOffsetFlood(args);
    }
    std::fprintf(stderr,
                 "usage: OnewayServer_bench server|pingers|throughput|flood|offset-server|offset-flood [options]\n");
    return 2;
}
