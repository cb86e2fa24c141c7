// The ping task's source ports on their own, over a connection whose socket
// reopening each case scripts: ports the kernel hands out again, a kernel
// out of sockets, and which sockets stay open once the task lets them go.

#include "PingSourcePorts.h"

#include "net/Connection.h"
#include "support/LogCapture.h"
#include "support/StubSocket.h"
#include "support/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vx::test {
namespace {

using ravlet::PingSourcePorts;
using ravlet::PingTaskView;
namespace net = ravlet::net;

/// A reopen step that throws, as the engine does when no socket can be opened.
constexpr int OUT_OF_SOCKETS = -1;

/// A socket bound to its port.
class PortSocket : public StubSocket {
public:
    explicit PortSocket(uint16_t port) : port_(port) {}
    uint16_t getLocalPort() override { return port_; }

private:
    uint16_t port_;
};

/// How many of the sockets are still open (held by someone).
std::size_t openSockets(const std::vector<std::weak_ptr<ravlet::asio::ISocket>>& sockets) {
    std::size_t open = 0;
    for (const auto& socket : sockets) {
        open += socket.expired() ? 0 : 1;
    }
    return open;
}

TEST(PingSourcePorts, SipPortsAreTakenOncePerProbeAndGoAtRelease) {
    struct Case {
        const char* name;
        int count;
        /// The port each reopen gives the connection, in turn.
        std::vector<int> reopens;
        std::vector<uint16_t> sipPorts;
        /// The port the connection is on after moveToSipPortOf(`probe`).
        int probe;
        uint16_t portOfProbe;
        /// Text of the DEBUG line when the probes share ports; empty: none.
        const char* shared;
    };
    const std::vector<int> usedOnly(10, 40000);
    const std::vector<Case> cases = {
        {"fresh ports", 4, {50000, 50001, 50002}, {40000, 50000, 50001, 50002}, 5, 50000, ""},
        {"a port used before is passed over", 3, {40000, 50000, 50000, 50001}, {40000, 50000, 50001}, 2, 50001, ""},
        {"out of sockets after two",
         5,
         {50000, 50001, OUT_OF_SOCKETS},
         {40000, 50000, 50001},
         4,
         50000,
         "SIP probes share 3 source ports: out of sockets"},
        {"out of sockets at once",
         3,
         {OUT_OF_SOCKETS},
         {40000},
         2,
         40000,
         "SIP probes share 1 source ports: out of sockets"},
        // Ten reopens at most; the last port stays although it was used.
        {"only used ports come back", 2, usedOnly, {40000, 40000}, 1, 40000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogScope log{"vx.test.ping.ports"};
        const ravlet::utils::logger_t logger(log4cxx::Logger::getLogger("vx.test.ping.ports"), "");
        const auto connection = labConnection(net::Layer4Protocol::UDP, false);
        // Every socket made, to see which stay open.
        std::vector<std::weak_ptr<ravlet::asio::ISocket>> sockets;
        auto first = std::make_shared<PortSocket>(40000);
        connection->attachSocket(first);
        sockets.push_back(first);
        std::size_t reopened = 0;

        PingTaskView view;
        view.logger = [&logger]() -> const ravlet::utils::logger_t& { return logger; };
        view.connection = [&connection]() -> net::Connection& { return *connection; };
        view.reopenSocket = [&] {
            ASSERT_LT(reopened, c.reopens.size()) << "reopened more often than the case scripts";
            const int port = c.reopens[reopened++];
            if (port == OUT_OF_SOCKETS) {
                throw std::runtime_error("out of sockets");
            }
            auto socket = std::make_shared<PortSocket>(static_cast<uint16_t>(port));
            connection->setSourcePort(static_cast<uint16_t>(port));
            connection->attachSocket(socket);
            sockets.push_back(socket);
        };

        PingSourcePorts ports(view);
        ports.takeSipPorts(c.count);
        EXPECT_EQ(c.reopens.size(), reopened);
        EXPECT_EQ(c.sipPorts, ports.sipPorts());
        for (const uint16_t port : c.sipPorts) {
            EXPECT_TRUE(ports.isUsed(port)) << port;
        }
        // The first probe leaves from the connection's own port and socket;
        // each port taken keeps its socket open, a port passed over does not.
        EXPECT_EQ(40000, connection->getSourcePort());
        EXPECT_EQ(first, connection->getSocket());
        first.reset();
        EXPECT_EQ(c.sipPorts.size(), openSockets(sockets));
        EXPECT_EQ(*c.shared != '\0', log.log->contains("SIP probes share")) << c.shared;
        if (*c.shared != '\0') {
            EXPECT_TRUE(log.log->contains(c.shared));
        }

        // A later probe takes its turn on one of the ports, with that port's socket.
        ports.moveToSipPortOf(c.probe);
        EXPECT_EQ(c.portOfProbe, connection->getSourcePort());
        ASSERT_NE(nullptr, connection->getSocket());
        EXPECT_EQ(c.portOfProbe, connection->getSocket()->getLocalPort());
        EXPECT_EQ(c.reopens.size(), reopened);

        // At the end only the connection's own socket stays open.
        ports.release();
        EXPECT_EQ(1u, openSockets(sockets));
    }
}

} // namespace
} // namespace vx::test
