// Connection creation without routes: unspecified destinations, address
// parsing, given source addresses, layer kinds, DSCP, and calls made before
// the executor has started.
#include "prober/ProbeTaskExecutor.h"

#include "net/Connection.h"
#include "net/RouteFactory.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vx::ravlet::prober {
namespace {

using net::ConnectionParameters;
using net::Layer4Protocol;
using net::Layer5Protocol;

// Checks how createConnection turns its parameters into addresses, an interface, layers and bind
// flags, and which exception it throws when it can't. The fixture starts a fresh executor for each
// test; tests take parameters, often from offline(), change a few fields, and read the resulting
// connection or the error text. The executor's state matters too: it refuses connections before
// start and after stop, so the test of the unstarted state builds its own executor outside the
// fixture, and the stop test calls stop() on the fixture's.
class ConnectionCreation : public ::testing::Test {
protected:
    void SetUp() override {
        ProbeTaskExecutor::setStandaloneMode(true);
        executor_ = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 1, 1, false);
        executor_->start();
    }

    // Parameters that touch neither routes nor raw sockets.
    static ConnectionParameters offline(const std::string& destination) {
        ConnectionParameters params(destination, 0, "", nullptr);
        params.resolveSource = false;
        // Opening a raw socket takes privileges on Linux, which these tests should not need.
        params.openRawSockets = false;
        return params;
    }

    std::shared_ptr<ProbeTaskExecutor> executor_;
};

TEST(ConnectionCreationBeforeStart, EveryServiceThrowsAClearError) {
    auto executor = std::make_shared<ProbeTaskExecutor>(log4cxx::Logger::getLogger("vx.test.executor"), 1, 1, false);
    ConnectionParameters params("198.18.0.2", 80, "", nullptr);
    try {
        executor->createConnection(params);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        // Only part of the message is compared, so text around it may change without breaking the
        // test.
        EXPECT_NE(std::string(e.what()).find("createConnection called before the executor was started"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(executor->createRoute(boost::asio::ip::make_address("198.18.0.2")), std::logic_error);
    // A null connection is enough here, since the call has to be refused with a logic_error for
    // the state of the executor.
    std::shared_ptr<net::Connection> connection;
    EXPECT_THROW(executor->reopenConnectionSocket(connection, 0), std::logic_error);
    // Unlike the calls above, this getter does not throw before the start; it returns null, and
    // callers have to check for it.
    EXPECT_EQ(executor->getRouteFactory(), nullptr);
}

TEST_F(ConnectionCreation, RouteFactoryExistsOnceStarted) {
    const auto factory = executor_->getRouteFactory();
    ASSERT_NE(factory, nullptr);
    // Repeated calls return the same factory, not a new one each time.
    EXPECT_EQ(factory, executor_->getRouteFactory());
}

TEST_F(ConnectionCreation, EmptyDestinationIsUnspecifiedOnTheAnyInterface) {
    for (const bool ipv6 : {false, true}) {
        ConnectionParameters params("", 0, "", nullptr);
        params.ipv6 = ipv6;
        params.openRawSockets = false;
        const auto connection = executor_->createConnection(params);
        EXPECT_EQ(connection->layer3_.sourceAddress.to_string(), ipv6 ? "::" : "0.0.0.0");
        EXPECT_EQ(connection->layer3_.destinationAddress.to_string(), ipv6 ? "::" : "0.0.0.0");
        EXPECT_EQ(connection->layer3_.isIpv6, ipv6);
        EXPECT_EQ(connection->interface_.name, "any");
        EXPECT_TRUE(connection->interface_.mac.isZero());
        EXPECT_EQ(connection->interface_.mtu4, -1);
        EXPECT_EQ(connection->interface_.mtu6, -1);
        EXPECT_FALSE(connection->bindToDevice_);
    }
}

TEST_F(ConnectionCreation, DestinationTextsAndScopes) {
    {
        const auto connection = executor_->createConnection(offline("fe80::1%lo"));
        ASSERT_TRUE(connection->layer3_.destinationAddress.is_v6());
        EXPECT_EQ(connection->layer3_.destinationAddress.to_v6().scope_id(), 1u); // lo is index 1
    }
    {
        // A numeric zone is taken as the scope id itself, so "%7" gives 7, while "%lo" above is
        // looked up by interface name.
        const auto connection = executor_->createConnection(offline("fe80::1%7"));
        EXPECT_EQ(connection->layer3_.destinationAddress.to_v6().scope_id(), 7u);
    }
    {
        const auto connection = executor_->createConnection(offline("198.18.0.2"));
        EXPECT_EQ(connection->layer3_.destinationAddress.to_string(), "198.18.0.2");
    }
    EXPECT_THROW(executor_->createConnection(offline("not-an-address")), boost::system::system_error);
    auto badSource = offline("198.18.0.2");
    // The first octet exceeds 255. The destination is valid, so the exception must come from
    // parsing the source.
    badSource.sourceAddress = "300.1.1.1";
    EXPECT_THROW(executor_->createConnection(badSource), boost::system::system_error);
}

TEST_F(ConnectionCreation, WithoutSourceResolutionTheFamilyIsTheSourceFamily) {
    // No source address: 0.0.0.0, IPv4, whatever the destination says.
    const auto connection = executor_->createConnection(offline("2001:db8::2"));
    EXPECT_EQ(connection->layer3_.sourceAddress.to_string(), "0.0.0.0");
    EXPECT_FALSE(connection->layer3_.isIpv6);
    EXPECT_FALSE(connection->bindToDevice_);
    EXPECT_FALSE(connection->getBindSource());

    // The same destination with an IPv6 source now gives an IPv6 connection, which shows that the
    // source decides the family.
    auto params = offline("2001:db8::2");
    params.sourceAddress = "2001:db8::1";
    // A named interface sets bindToDevice_ even though nothing is resolved.
    params.interface = net::Interface("lo");
    // Has to be asked for here: the connection above, made without it, reports false.
    params.bindSource = true;
    const auto given = executor_->createConnection(params);
    EXPECT_EQ(given->layer3_.sourceAddress.to_string(), "2001:db8::1");
    EXPECT_TRUE(given->layer3_.isIpv6);
    EXPECT_EQ(given->interface_.name, "lo");
    EXPECT_TRUE(given->bindToDevice_);
    EXPECT_TRUE(given->getBindSource());
}

TEST_F(ConnectionCreation, GivenSourceWithAndWithoutInterface) {
    // Not built with offline(): resolveSource keeps its default, and that makes the difference in
    // the bind flags checked below.
    ConnectionParameters params("127.0.0.2", 0, "", nullptr);
    params.openRawSockets = false;
    params.sourceAddress = "127.0.0.1";
    // The name is taken as given; the connection carries it and is bound to the device.
    params.interface = net::Interface("named0");
    const auto named = executor_->createConnection(params);
    EXPECT_EQ(named->interface_.name, "named0");
    EXPECT_TRUE(named->bindToDevice_);
    EXPECT_TRUE(named->getBindSource());

    params.interface = net::Interface();
    const auto looked = executor_->createConnection(params);
    EXPECT_EQ(looked->interface_.name, "lo");
    EXPECT_FALSE(looked->bindToDevice_);
    EXPECT_TRUE(looked->getBindSource());

    // An address from a documentation range, which no interface of the host is expected to have,
    // so the search finds nothing.
    params.sourceAddress = "192.0.2.99";
    try {
        executor_->createConnection(params);
        FAIL() << "no exception";
    } catch (const net::InterfaceResolutionException& e) {
        // No system error follows the parentheses, because the search for the interface failed and
        // not a bind.
        EXPECT_STREQ(e.what(), "Cannot use the selected interface (192.0.2.99)");
    }
}

TEST_F(ConnectionCreation, LayerKindsAndDscp) {
    auto params = offline("198.18.0.2");
    params.setLayer4Protocol(Layer4Protocol::ICMP);
    // Setting layer 5 after layer 4 leaves layer 4 as it was: the connection reports both ICMP and
    // RTP.
    params.setLayer5Protocol(Layer5Protocol::RTP);
    params.dscp = 46;
    const auto connection = executor_->createConnection(params);
    EXPECT_EQ(connection->getLayer4Protocol(), Layer4Protocol::ICMP);
    EXPECT_EQ(connection->getLayer5Protocol(), Layer5Protocol::RTP);
    EXPECT_EQ(connection->layer3_.dscp, 46);

    auto oneway = offline("198.18.0.2");
    // The field is written directly, without the setter, and creation has to honour it all the
    // same.
    oneway.layer5 = Layer5Protocol::ONEWAY_TCP;
    EXPECT_EQ(executor_->createConnection(oneway)->getLayer5Protocol(), Layer5Protocol::ONEWAY_TCP);

    auto unknown4 = offline("198.18.0.2");
    // The cast makes a value outside the known kinds, which has to be refused and not treated as
    // NONE.
    unknown4.layer4 = static_cast<Layer4Protocol>(9);
    try {
        executor_->createConnection(unknown4);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown layer 4 protocol");
    }
    // Layer 4 keeps its valid default, so the creation gets as far as the layer 5 check.
    auto unknown5 = offline("198.18.0.2");
    unknown5.layer5 = static_cast<Layer5Protocol>(9);
    try {
        executor_->createConnection(unknown5);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown layer 5 protocol");
    }
}

// Once stopped, the engine makes no connection, of any kind (a kind without
// a kernel socket of its own too), and says that it was stopped.
TEST_F(ConnectionCreation, AfterStopEveryKindIsRefusedNamingTheStop) {
    // The fixture has already started the executor, so this is the stopped state and not the never
    // started one. Both throw logic_error; only the text tells them apart.
    executor_->stop();
    const struct {
        const char* name;
        Layer4Protocol layer4;
        Layer5Protocol layer5;
    } kinds[] = {
        {"tcp", Layer4Protocol::TCP, Layer5Protocol::NONE},   {"udp", Layer4Protocol::UDP, Layer5Protocol::NONE},
        {"icmp", Layer4Protocol::ICMP, Layer5Protocol::NONE}, {"rtp", Layer4Protocol::NONE, Layer5Protocol::RTP},
        {"sip", Layer4Protocol::NONE, Layer5Protocol::SIP},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto params = offline("127.0.0.1");
        // Only one setter is called per row. For rtp and sip the table's NONE for layer 4 is never
        // applied.
        if (kind.layer5 != Layer5Protocol::NONE) {
            params.setLayer5Protocol(kind.layer5);
        } else {
            params.setLayer4Protocol(kind.layer4);
        }
        try {
            executor_->createConnection(params);
            // Does not leave the test as FAIL would, so the remaining kinds are still tried.
            ADD_FAILURE() << "a connection after stop";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "ProbeTaskExecutor::createConnection called after the executor was stopped");
        }
    }
}

// A kernel socket that cannot be bound (its port held by another program's
// socket): the interface line says why.
TEST_F(ConnectionCreation, APortHeldElsewhereGivesTheReason) {
    // A plain UDP socket without address reuse, made outside the executor, so its port can't be
    // shared.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then writes
    // it back into the same structure.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto params = offline("127.0.0.1");
    // Must be UDP like the holder: TCP and UDP ports are separate, so a TCP socket could bind the
    // same number.
    params.setLayer4Protocol(Layer4Protocol::UDP);
    params.sourceAddress = "127.0.0.1";
    // The structure holds the port in network byte order, the parameters in host order. On a
    // little-endian machine port 40000 (0x9C40) would otherwise read as 16540 (0x409C), and the
    // bind would miss the held port.
    params.sourcePort = ntohs(address.sin_port);
    try {
        executor_->createConnection(params);
        ADD_FAILURE() << "bound a held port";
    } catch (const net::InterfaceResolutionException& e) {
        EXPECT_STREQ(e.what(), "Cannot use the selected interface (127.0.0.1): Address already in use");
    }
    ::close(holder);
}

} // namespace
} // namespace vx::ravlet::prober
