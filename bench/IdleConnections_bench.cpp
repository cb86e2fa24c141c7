// What an idle accepted connection costs the one-way server. Not a test: it
// prints figures, one line of key=value pairs.
//
//   IdleConnections_bench [--connections N] [--port P]
//
// Runs the server engine with one client registered for throughput on port P
// (default 5301) of 127.0.0.1, opens N connections (default 2000) to it from
// this process that send nothing, and waits until the server holds them all
// as open streams (they wait for their first header; the server closes such a
// stream after 20 s, long after the figures are taken). Then it closes them
// and waits until the server has ended every stream. Heap in use is the
// allocator's own count (mallinfo2), taken before the connections, with them
// open and after they closed; resident memory beside it. Only loopback is
// used; needs CAP_NET_RAW for the server's capture.

#include "OnewayTcpServerProbeTask.h"
#include "ServerProbeTask.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/ProcessUsage.h"

#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx::ravlet;
using Params = prober::IProbeTaskExecutor::ServerProbeTaskParameters;
using vx::test::residentKib;

long option(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    return fallback;
}

long heapInUse() { return static_cast<long>(mallinfo2().uordblks); }

template <class Condition> bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    const long count = option(argc, argv, "--connections", 2000);
    const auto port = static_cast<uint16_t>(option(argc, argv, "--port", 5301));
    // Both ends of every connection are this process's.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 2 * count + 256));
    setrlimit(RLIMIT_NOFILE, &files);

    prober::ProbeTaskExecutor::setStandaloneMode(true);
    const auto logger = log4cxx::Logger::getLogger("vx.bench.idleConnections");
    auto engine = std::make_shared<prober::ProbeTaskExecutor>(logger, 2, 1, false);
    engine->start();
    Params p;
    p.serverType = ONEWAY_THROUGHPUT;
    p.taskId = 1;
    p.agentId = 9;
    p.listenPort = port;
    engine->addServerProbeTask(p, logger);
    std::shared_ptr<OnewayTcpServerProbeTask> task;
    const bool started = waitFor(
        [&] {
            engine->getServerProbeTask(p, [&task](prober::ServerTask& server) {
                task = std::static_pointer_cast<OnewayTcpServerProbeTask>(server.shared_from_this());
            });
            return task && task->hasStarted();
        },
        std::chrono::seconds(10));
    if (!started) {
        std::fprintf(stderr, "the server task did not start\n");
        return 1;
    }
    // Let the start's own allocations settle (the capture opens on the strand).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    malloc_trim(0);
    const long heapBase = heapInUse();
    const long rssBase = residentKib();

    std::vector<int> connections;
    connections.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) {
            std::fprintf(stderr, "connect %ld failed: %s\n", i, std::strerror(errno));
            break;
        }
        connections.push_back(fd);
    }
    const auto open = static_cast<long>(connections.size());
    const bool held =
        waitFor([&] { return static_cast<long>(task->getOpenStreamCount()) == open; }, std::chrono::seconds(15));
    const long heapOpen = heapInUse();
    const long rssOpen = residentKib();
    const long streamsOpen = static_cast<long>(task->getOpenStreamCount());

    for (const int fd : connections) {
        ::close(fd);
    }
    const bool ended = waitFor([&] { return task->getOpenStreamCount() == 0; }, std::chrono::seconds(15));
    const long heapClosed = heapInUse();
    const long rssClosed = residentKib();

    std::printf("connections=%ld streams_open=%ld held=%d ended=%d heap_base=%ld heap_open=%ld heap_closed=%ld "
                "heap_per_connection=%ld rss_base_kib=%ld rss_open_kib=%ld rss_closed_kib=%ld\n",
                open, streamsOpen, held ? 1 : 0, ended ? 1 : 0, heapBase, heapOpen, heapClosed,
                open > 0 ? (heapOpen - heapBase) / open : 0, rssBase, rssOpen, rssClosed);
    engine->removeServerProbeTask(p, boost::posix_time::seconds(0));
    engine->stop();
    return held && ended ? 0 : 1;
}
