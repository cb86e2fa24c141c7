// The connection task on the real engine with worker threads, towards a
// local target (source and target the same loopback address, as with
// "-i lo -s 127.0.0.1 127.0.0.1"): the SIP ping, on a strand of its own,
// moves the connection from port to port while the task's time-out and the
// ping's end meet on the task's strand. ThreadSanitizer sees any access of
// the two to the connection that is not ordered. The peer is
// an ordinary UDP socket on loopback that answers every OPTIONS request;
// nothing leaves the host. Captures need CAP_NET_RAW: without it the test
// skips, and so it does under user-mode emulation (live capture fails there).

#include "ConnectionTask.h"

#include "net/Connection.h"
#include "net/ConnectionParameters.h"
#include "prober/ProbeTaskExecutor.h"
#include "support/Emulator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace vx::test {
namespace {

using ravlet::ConnectionTask;
using ravlet::prober::ProbeTaskExecutor;
using ravlet::prober::ProbeTaskResult;

const char* const LOGGER = "vx.test.ConnectionTaskMt";

// A SIP peer on 127.0.0.1: every request gets "200 OK" with its Via, From,
// To, Call-ID and CSeq, from an ordinary socket, as a server sends it.
class LoopbackSipPeer {
public:
    LoopbackSipPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~LoopbackSipPeer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LoopbackSipPeer(const LoopbackSipPeer&) = delete;
    LoopbackSipPeer& operator=(const LoopbackSipPeer&) = delete;

    uint16_t port() const { return port_; }
    int answered() const { return answered_.load(); }

private:
    void serve() {
        char buffer[4096];
        while (!stop_) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) {
                continue;
            }
            std::istringstream request(std::string(buffer, static_cast<std::size_t>(n)));
            std::string answer = "SIP/2.0 200 OK\r\n";
            std::string line;
            while (std::getline(request, line) && line != "\r") {
                for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
                    if (line.rfind(name, 0) == 0) {
                        answer += line + "\n";
                    }
                }
            }
            answer += "Content-Length: 0\r\n\r\n";
            if (::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length) > 0) {
                ++answered_;
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

TEST(ConnectionTaskThreads, SipToALocalTarget) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "captures need CAP_NET_RAW";
    }
    if (runsUnderEmulator()) {
        GTEST_SKIP() << "live capture with libpcap fails under user-mode emulation (the ethtool ioctl)";
    }
    LoopbackSipPeer peer;
    ASSERT_NE(0, peer.port());
    const auto logger = log4cxx::Logger::getLogger(LOGGER);
    auto engine = std::make_shared<ProbeTaskExecutor>(logger, 4, 1, false);
    engine->start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ravlet::net::ConnectionParameters params("127.0.0.1", peer.port(), "lo", engine->getRouteFactory());
        params.sourceAddress = "127.0.0.1";
        params.resolveSource = false;
        params.bindSource = true;
        params.setLayer5Protocol(ravlet::net::Layer5Protocol::SIP);
        params.sipFrom = params.sipTo = "sip:vx-agent@127.0.0.1";
        auto task =
            std::make_shared<ConnectionTask>(logger, engine->createConnection(params), boost::posix_time::seconds(1));
        engine->addProbeTask(task);
        engine->waitForProbeTask(task);
        EXPECT_EQ(ProbeTaskResult::SUCCESS, task->getResults()->getStatus()) << task->getResults()->statusText();
        EXPECT_TRUE(task->getConnection()->isEstablished());
    }
    EXPECT_GE(peer.answered(), 9);
    engine->stop();
}

} // namespace
} // namespace vx::test
