// Stand-in sender for scripts/bench-udprate while the engine cannot create
// connections: runs the UDP throughput task on a kernel UDP socket bound to
// SOURCE, as vx-udprate would, and prints the task's summary.
//
//   UdpRateSender_bench SOURCE DESTINATION PORT PAYLOAD RATE_KBPS SECONDS

#include "ThroughputUdpProbeTask.h"
#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "net/Connection.h"
#include "net/UdpHeader.h"
#include "prober/ProbeTaskExecutor.h"
#include "utils/Logging.h"

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

// Runs one UDP throughput task to its end and prints its result. Two sets of threads work beside
// main: an extra thread runs the I/O service behind the socket, and the executor runs the task,
// while main blocks until the task is done. The socket has to be open before the connection is
// described, because the connection takes its local port from it. The exit status is 2 for a wrong
// argument count and 1 when the socket does not open; the task's own status is only printed.
int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s SOURCE DESTINATION PORT PAYLOAD RATE_KBPS SECONDS\n", argv[0]);
        return 2;
    }
    namespace ravlet = vx::ravlet;
    const auto source = boost::asio::ip::make_address(argv[1]);
    const auto destination = boost::asio::ip::make_address(argv[2]);
    const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
    const int64_t payload = std::atoll(argv[4]);
    const uint64_t rate = std::strtoull(argv[5], nullptr, 10);
    const int seconds = std::atoi(argv[6]);
    // The destination alone decides the family, for the socket and the connection alike, so SOURCE
    // has to be an address of the same family.
    const bool ipv6 = destination.is_v6();

    auto logger = ravlet::utils::configureLogging(0);
    auto executor = std::make_shared<ravlet::prober::ProbeTaskExecutor>(logger, 2, 1, false);
    ravlet::prober::ProbeTaskExecutor::setStandaloneMode(true);
    executor->start();
    auto factory = std::make_shared<ravlet::asio::AsioFactory>();
    auto io = factory->createIoService();
    // Created before the thread starts, since run() returns as soon as the service has nothing
    // left to do.
    auto work = factory->createWork(io);
    std::thread loop([io] { io->run(); });
    auto socket = factory->createSocket(io, source, 0, false, !ipv6, false, true, std::string());
    int status = 0;
    if (!socket->open()) {
        std::cerr << "cannot open the UDP socket" << std::endl;
        status = 1;
    } else {
        auto connection = std::make_shared<ravlet::net::Connection>(0, 0, 0);
        connection->setUdp(socket->getLocalPort(), port);
        connection->attachSocket(socket);
        connection->layer3_.isIpv6 = ipv6;
        connection->layer3_.sourceAddress = source;
        connection->layer3_.destinationAddress = destination;
        auto task = std::make_shared<ravlet::ThroughputUdpProbeTask>(logger, connection, payload, rate,
                                                                     boost::posix_time::seconds(seconds));
        executor->addProbeTask(task);
        executor->waitForProbeTask(task);
        executor->stop();
        // Read only after the wait above, when the task has finished.
        const auto result = task->getResults();
        std::cout << result->summary() << " status=" << result->getStatus() << std::endl;
        executor.reset();
    }
    socket->close();
    work.reset();
    io->stop();
    // Both branches get here: destroying a std::thread that is still joinable would terminate the
    // program.
    loop.join();
    return status;
}
