// The model task on the real engine in the lab's client, against an echoer
// on an ordinary kernel socket in the target: its filter on a live capture,
// its matching of what that capture shows and the stamps of both ends.

#include "support/ModelDatagramTask.h"

#include "lab/Lab.h"
#include "net/Connection.h"
#include "prober/ProbeTaskExecutor.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace vx::ravlet {
namespace {

using prober::ProbeTaskResult;

constexpr uint16_t ECHO_PORT = 7007;

// Echoes the first datagram that comes to `address`:ECHO_PORT within 10 s;
// `ready` is set once the socket is bound. True when it echoed one.
bool echoOnce(const boost::asio::ip::address& address, std::promise<void>& ready) {
    const boost::asio::ip::udp::endpoint local(address, ECHO_PORT);
    const int fd = socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, local.data(), local.size()) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        ready.set_value();
        throw std::runtime_error("echoer: socket or bind failed");
    }
    ready.set_value();
    pollfd p{fd, POLLIN, 0};
    bool echoed = false;
    if (poll(&p, 1, 10000) == 1) {
        char data[2048];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        echoed =
            n >= 0 && sendto(fd, data, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength) == n;
    }
    close(fd);
    return echoed;
}

class ModelDatagramLab : public lab::LabSuite, public ::testing::WithParamInterface<bool> {
protected:
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }
};

TEST_P(ModelDatagramLab, AnsweredByAKernelSocket) {
    const bool ipv6 = GetParam();
    const boost::asio::ip::address target = ipv6 ? lab().target().ipv6() : lab().target().ipv4();
    std::promise<void> ready;
    auto echoer = lab().asyncIn(lab().target(), [target, &ready] { return echoOnce(target, ready); });
    ready.get_future().wait();

    const auto result = lab().runIn(lab().client(), [target] {
        prober::ProbeTaskExecutor::setStandaloneMode(true);
        const auto logger = log4cxx::Logger::getLogger("vx.test.model.lab");
        auto executor = std::make_shared<prober::ProbeTaskExecutor>(logger, 1, 1, false);
        executor->start();
        net::ConnectionParameters params(target.to_string(), ECHO_PORT, "", nullptr);
        params.setLayer4Protocol(net::Layer4Protocol::UDP);
        auto task = std::make_shared<ModelDatagramTask>(logger, executor->createConnection(params),
                                                        boost::posix_time::seconds(5));
        executor->addProbeTask(task);
        executor->waitForProbeTask(task);
        executor->stop();
        return task->getModelResults();
    });
    EXPECT_TRUE(echoer.get());
    EXPECT_EQ(ProbeTaskResult::SUCCESS, result.getStatus()) << result.statusText();
    ASSERT_FALSE(result.roundTrip.is_special());
    EXPECT_FALSE(result.roundTrip.is_negative());
}

INSTANTIATE_TEST_SUITE_P(IpVersions, ModelDatagramLab, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "v6" : "v4"); });

} // namespace
} // namespace vx::ravlet
