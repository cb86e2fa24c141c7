// Connection creation in the lab's client: the route gives the source address
// and the interface with its MTUs, the raw socket of the family opens, and
// TCP and UDP connections get a kernel socket bound to the source address
// whose port is the header's source port.
#include "prober/ProbeTaskExecutor.h"

#include "asio/Asio.h"
#include "lab/Lab.h"
#include "net/Connection.h"
#include "net/RouteFactory.h"
#include "net/TcpHeader.h"
#include "net/UdpHeader.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <memory>
#include <string>

namespace vx::ravlet::prober {
namespace {

using boost::asio::ip::address;
using net::ConnectionParameters;
using net::Layer4Protocol;

// Checks how a started executor in the lab's client builds connections and reopens their sockets,
// and how it reports failures. Tests build ConnectionParameters, hand a callable to the fixture's
// inClient and get plain data back: this struct in the parameterized test, a text in the others.
// The gtest assertions run afterwards in the test body and compare the result with the lab's own
// link data or with an expected message, so every early return of a text inside a callable ends as
// a failed comparison that names the broken step.
struct Created {
    std::string sourceAddress;
    std::string interfaceName;
    int32_t mtu4 = 0;
    int32_t mtu6 = 0;
    bool isIpv6 = false;
    bool rawOpen = false;
    // Starts as the opposite of what the test expects, so a value that was never copied from the
    // connection fails the check.
    bool bindToDevice = true;
    Layer4Protocol layer4 = Layer4Protocol::NONE;
    uint16_t headerPort = 0;
    bool socketOpen = false;
    uint16_t socketPort = 0;
    bool socketIsTcp = false;
    bool socketIsIpv4 = false;
    // No connection is asked for -1, so it cannot be mistaken for the 10 set in the parameters.
    int dscp = -1;
};

// One protocol and address family. The name becomes the suffix of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct Case {
    const char* name;
    Layer4Protocol layer4;
    bool ipv6;
};

// Serves TEST_P and TEST_F alike. The TEST_F tests have no parameter and must not call GetParam.
class ConnectionCreationLab : public lab::LabSuite, public ::testing::WithParamInterface<Case> {
protected:
    // gtest sees the instantiated tests and the plain ones as two suites, so this runs once for
    // each of them.
    static void SetUpTestSuite() { buildLab(lab::LabOptions()); }

    // Runs `f` with a started executor inside the client.
    template <class F> auto inClient(F f) {
        // The executor is local to this lambda and goes away when it returns. A callable should
        // therefore copy what it needs into its result and not hand out the connection.
        return lab().runIn(lab().client(), [f] {
            ProbeTaskExecutor::setStandaloneMode(true);
            auto executor =
                std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 1, 1, false);
            executor->start();
            return f(*executor);
        });
    }
};

TEST_P(ConnectionCreationLab, RouteSourceInterfaceAndSockets) {
    const Case& c = GetParam();
    const address target = c.ipv6 ? lab().target().ipv6() : lab().target().ipv4();
    const Created created = inClient([&](ProbeTaskExecutor& executor) {
        // Neither a source address nor an interface is given, so both have to come from the route
        // to the target.
        ConnectionParameters params(target.to_string(), 8080, "", nullptr);
        params.setLayer4Protocol(c.layer4);
        params.dscp = 10;
        auto connection = executor.createConnection(params);
        Created out;
        out.sourceAddress = connection->layer3_.sourceAddress.to_string();
        out.interfaceName = connection->interface_.name;
        out.mtu4 = connection->interface_.mtu4;
        out.mtu6 = connection->interface_.mtu6;
        out.isIpv6 = connection->layer3_.isIpv6;
        out.rawOpen = connection->isOpen();
        out.bindToDevice = connection->bindToDevice_;
        out.layer4 = connection->getLayer4Protocol();
        out.headerPort = connection->getSourcePort();
        out.dscp = connection->layer3_.dscp;
        // Without a kernel socket the fields keep their defaults, which is what the ICMP cases
        // rely on: socketOpen stays false.
        if (const auto socket = connection->getSocket()) {
            out.socketOpen = socket->isOpen();
            out.socketPort = socket->getLocalPort();
            out.socketIsTcp = socket->isTcp();
            out.socketIsIpv4 = socket->isIpv4();
        }
        return out;
    });
    const lab::Link& link = lab().client().link();
    EXPECT_EQ(created.sourceAddress, (c.ipv6 ? link.ipv6 : link.ipv4).to_string());
    EXPECT_EQ(created.interfaceName, link.ifname);
    // The link has a single MTU, which has to show up for both families whichever one the
    // connection uses.
    EXPECT_EQ(created.mtu4, link.mtu);
    EXPECT_EQ(created.mtu6, link.mtu);
    EXPECT_EQ(created.isIpv6, c.ipv6);
    EXPECT_TRUE(created.rawOpen);
    // The interface was found through the route and not named by the caller, so the connection is
    // not tied to the device.
    EXPECT_FALSE(created.bindToDevice);
    EXPECT_EQ(created.layer4, c.layer4);
    EXPECT_EQ(created.dscp, 10);
    if (c.layer4 == Layer4Protocol::ICMP) {
        EXPECT_FALSE(created.socketOpen);
        EXPECT_EQ(created.headerPort, 0);
    } else {
        EXPECT_TRUE(created.socketOpen);
        // No source port was asked for, so the kernel chose one. Its number can't be predicted,
        // only that it isn't 0 and that the header carries the same one.
        EXPECT_NE(created.socketPort, 0);
        EXPECT_EQ(created.headerPort, created.socketPort);
        EXPECT_EQ(created.socketIsTcp, c.layer4 == Layer4Protocol::TCP);
        EXPECT_EQ(created.socketIsIpv4, !c.ipv6);
    }
}

// The generator at the end turns the names into test names such as
// Kinds/ConnectionCreationLab.RouteSourceInterfaceAndSockets/Tcp4.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectionCreationLab,
    ::testing::Values(Case{"Tcp4", Layer4Protocol::TCP, false}, Case{"Tcp6", Layer4Protocol::TCP, true},
                      Case{"Udp4", Layer4Protocol::UDP, false}, Case{"Udp6", Layer4Protocol::UDP, true},
                      Case{"Icmp4", Layer4Protocol::ICMP, false}, Case{"Icmp6", Layer4Protocol::ICMP, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(ConnectionCreationLab, FixedSourcePortAndUnusableSource) {
    const address target = lab().target().ipv4();
    const std::string source = lab().client().ipv4().to_string();
    // The explicit return type matters: it copies e.what() into a string before the exception is
    // destroyed, where a deduced const char pointer would dangle.
    const std::string error = inClient([&](ProbeTaskExecutor& executor) -> std::string {
        // A fixed source port is the header's and the socket's.
        ConnectionParameters params(target.to_string(), 8080, "", nullptr);
        params.setLayer4Protocol(Layer4Protocol::TCP);
        params.sourcePort = 40123;
        // This connection stays alive while the next one is created, so the port is really in use
        // at that moment.
        auto fixed = executor.createConnection(params);
        if (fixed->getSourcePort() != 40123 || fixed->getSocket()->getLocalPort() != 40123) {
            return "fixed port not kept";
        }
        // The same port again: address reuse lets a second socket bind while
        // neither listens.
        auto again = executor.createConnection(params);
        if (again->getSourcePort() != 40123) {
            return "reuse failed";
        }
        // A UDP port already taken without reuse cannot be bound.
        ConnectionParameters udp(target.to_string(), 8080, "", nullptr);
        udp.setLayer4Protocol(Layer4Protocol::UDP);
        // No port is requested here; the kernel picks a free one, and the clash below asks for
        // exactly that one.
        auto first = executor.createConnection(udp);
        ConnectionParameters clash(target.to_string(), 8080, "", nullptr);
        clash.setLayer4Protocol(Layer4Protocol::UDP);
        // Source and interface are the client's real ones, so only the bind of the taken port can
        // fail.
        clash.sourceAddress = source;
        clash.interface = net::Interface(lab().client().link().ifname);
        clash.sourcePort = first->getSourcePort();
        try {
            executor.createConnection(clash);
            return "clash accepted";
        } catch (const net::InterfaceResolutionException& e) {
            return e.what();
        }
    });
    // The message has the source address in parentheses, then the system's text for the bind
    // error.
    EXPECT_EQ(error, "Cannot use the selected interface (" + source + "): Address already in use");
}

TEST_F(ConnectionCreationLab, ReopenGivesANewKernelSocket) {
    const address target = lab().target().ipv6();
    const std::string outcome = inClient([&](ProbeTaskExecutor& executor) -> std::string {
        ConnectionParameters params(target.to_string(), 8080, "", nullptr);
        params.setLayer4Protocol(Layer4Protocol::TCP);
        auto connection = executor.createConnection(params);
        const auto oldSocket = connection->getSocket();
        const uint32_t oldIsn = connection->getTcpSeq();
        // The same connection object is kept and changed in place, so the checks below read its
        // header fields again.
        executor.reopenConnectionSocket(connection, 0);
        const auto socket = connection->getSocket();
        if (!socket || socket == oldSocket || !socket->isOpen()) {
            return "no new open socket";
        }
        if (connection->getSourcePort() != socket->getLocalPort() || connection->getSourcePort() == 0) {
            return "header port is not the socket's";
        }
        if (connection->getDestinationPort() != 8080) {
            return "destination port lost";
        }
        if (connection->getTcpSeq() == oldIsn) {
            return "initial sequence number kept";
        }
        return "ok";
    });
    EXPECT_EQ(outcome, "ok");
}

// ICMP needs no kernel socket, so the missing route is what stops the creation.
TEST_F(ConnectionCreationLab, NoRouteThrowsRouteException) {
    const std::string error = inClient([](ProbeTaskExecutor& executor) -> std::string {
        // The client routes only the lab's own prefixes.
        ConnectionParameters params("203.0.113.9", 80, "", nullptr);
        params.setLayer4Protocol(Layer4Protocol::ICMP);
        try {
            executor.createConnection(params);
            return "created";
        } catch (const net::RouteException& e) {
            return e.what();
        }
    });
    EXPECT_EQ(error, "No route to host");
}

} // namespace
} // namespace vx::ravlet::prober
