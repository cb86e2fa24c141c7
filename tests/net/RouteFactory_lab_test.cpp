// Route lookups inside the lab's hosts: interface, source address and MTUs
// towards real destinations, destinations without a route, link-local
// destinations and interfaces that come and go.
#include "net/RouteFactory.h"

#include "lab/Lab.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace vx {
namespace ravlet {
namespace net {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;
using boost::asio::ip::make_address;
using lab::Lab;
using lab::LabOptions;

/// The interface's link-layer address as the kernel prints it, upper case.
std::string macOf(const Lab& lab, const lab::Host& host, const std::string& ifname) {
    // Read through a command in the host, so the expected address does not come from the code
    // under test.
    const lab::CommandResult result = lab.run(host, "cat /sys/class/net/" + ifname + "/address");
    std::string text = result.output.substr(0, result.output.find('\n'));
    // Upper case matches what the tests compare it with, MacAddress text. The unsigned char
    // parameter matters because toupper is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

/// The link-local address of `ifname` in the calling thread's namespace, with its scope.
address_v6 linkLocalOf(const std::string& ifname) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return address_v6();
    }
    // Stays the unspecified address when nothing matches. That is not link-local, so a caller can
    // tell failure with is_link_local().
    address_v6 found;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list interfaces with a null address, so that test has to come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 || ifname != entry->ifa_name) {
            continue;
        }
        const auto* a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
        // Link-local addresses are unique per link only, so the scope is kept; address_v6 also
        // compares it in ==.
        const address_v6 candidate(bytes, a->sin6_scope_id);
        if (candidate.is_link_local()) {
            found = candidate;
        }
    }
    freeifaddrs(list);
    return found;
}

class RouteFactoryLab : public lab::LabSuite {
protected:
    // Runs once for the suite, so the tests share one lab and have to undo what they change in it.
    static void SetUpTestSuite() { buildLab(LabOptions()); }

    /// A factory made and used inside `host`.
    template <class F> void withFactory(const lab::Host& host, F body) {
        // The factory is constructed within runIn as well, so its view of interfaces and routes is
        // that of the host and not of the test process.
        lab().runIn(host, [&] {
            auto factory = std::make_shared<RouteFactory>(log4cxx::Logger::getLogger("vxtest"));
            body(*factory);
        });
    }
};

TEST_F(RouteFactoryLab, NamesInterfaceSourceAndMtusTowardsEachDestination) {
    const lab::Host& client = lab().client();
    const lab::Host& router = lab().router();
    const lab::Host& target = lab().target();
    struct Case {
        const lab::Host& from;
        address destination;
        std::string ifname;
        address source;
        int mtu;
    };
    // The MTU expected is that of the sender's own link, not of the whole path: the client sees
    // 1500 towards the target although the router's next link has 1400. The router's source
    // address depends on the side it sends from.
    const Case cases[] = {
        {client, target.ipv4(), "to-router", client.ipv4(), 1500},
        {client, target.ipv6(), "to-router", client.ipv6(), 1500},
        {client, router.linkTo("target").ipv4, "to-router", client.ipv4(), 1500},
        {router, target.ipv4(), "to-next", router.linkTo("target").ipv4, 1400},
        {router, target.ipv6(), "to-next", router.linkTo("target").ipv6, 1400},
        {router, client.ipv6(), "to-client", router.linkTo("client").ipv6, 1500},
        {target, client.ipv4(), "to-router", target.ipv4(), 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.name + " -> " + c.destination.to_string());
        const std::string mac = macOf(lab(), c.from, c.ifname);
        withFactory(c.from, [&](RouteFactory& factory) {
            const std::shared_ptr<Route> route = factory.createRoute(c.destination);
            // A failed ASSERT leaves the lambda only, so the loop still tries the remaining
            // destinations.
            ASSERT_TRUE(route);
            const Interface interface = route->getInterface();
            EXPECT_EQ(c.ifname, interface.name);
            EXPECT_EQ(c.source, route->getSourceAddress());
            EXPECT_EQ(c.mtu, interface.mtu4);
            EXPECT_EQ(c.mtu, interface.mtu6);
            EXPECT_EQ(mac, interface.mac.toString());
            EXPECT_EQ(interface.mac, route->getMacAddress());

            std::string name;
            std::string source;
            // Asks for the same route by text, without the factory, so both ways of looking it up
            // have to agree.
            ASSERT_TRUE(queryRoute(c.destination.to_string(), name, source));
            EXPECT_EQ(c.ifname, name);
            EXPECT_EQ(c.source.to_string(), source);

            std::ostringstream text;
            text << *route;
            // The printed route is checked for the family in use, for example ", inet6 " with the
            // source followed by ", mtu6 1400".
            const std::string family = c.source.is_v4() ? ", inet " : ", inet6 ";
            const std::string mtu = c.source.is_v4() ? ", mtu4 " : ", mtu6 ";
            EXPECT_NE(std::string::npos, text.str().find(family + c.source.to_string() + mtu + std::to_string(c.mtu)))
                << text.str();
        });
    }
}

TEST_F(RouteFactoryLab, DestinationsWithoutRouteFail) {
    const lab::Host& client = lab().client();
    withFactory(client, [&](RouteFactory& factory) {
        // Only the lab's own prefixes are routed from the client; its own
        // addresses have local routes, not unicast ones.
        for (const address& destination : {make_address("192.0.2.1"), make_address("3fff::1"), client.ipv4(),
                                           client.ipv6(), make_address("198.18.1.255")}) {
            SCOPED_TRACE(destination.to_string());
            // Filled in beforehand to show that a failed lookup leaves both outputs untouched. The
            // factory reports the same failure by throwing.
            std::string name = "unchanged";
            std::string source = "unchanged";
            EXPECT_FALSE(queryRoute(destination.to_string(), name, source));
            EXPECT_EQ("unchanged", name);
            EXPECT_EQ("unchanged", source);
            EXPECT_THROW(factory.fetchRouteTo(destination), RouteException);
            EXPECT_THROW(factory.createRoute(destination), RouteException);
        }
    });
}

TEST_F(RouteFactoryLab, ScopedLinkLocalDestinationGoesThroughItsInterface) {
    address_v6 router = lab().runIn(lab().router(), [] { return linkLocalOf("to-client"); });
    ASSERT_TRUE(router.is_link_local());
    router.scope_id(0); // the router's own scope means nothing in the client
    withFactory(lab().client(), [&](RouteFactory& factory) {
        // Interface indexes belong to a namespace, so this one has to be looked up inside the
        // client.
        const unsigned int index = if_nametoindex("to-router");
        ASSERT_NE(0u, index);
        const address_v6 own = linkLocalOf("to-router");
        address_v6 destination = router;
        destination.scope_id(index);

        const std::shared_ptr<Route> route = factory.createRoute(destination);
        EXPECT_EQ("to-router", route->getInterface().name);
        EXPECT_EQ(1500, route->getInterface().mtu6);
        ASSERT_TRUE(route->getSourceAddress().is_v6());
        // This comparison includes the scope, so a source address without its zone would fail
        // here.
        EXPECT_EQ(own, route->getSourceAddress().to_v6());
        EXPECT_EQ(index, route->getSourceAddress().to_v6().scope_id());

        // The zone may be a name or a number.
        for (const std::string& zone : {std::string("to-router"), std::to_string(index)}) {
            std::string name;
            std::string source;
            // The scope was set to 0 above, so to_string() adds no zone of its own and the text
            // holds a single "%".
            EXPECT_TRUE(queryRoute(router.to_string() + "%" + zone, name, source)) << zone;
            EXPECT_EQ("to-router", name);
            // Compares the bytes alone, so it does not matter whether the source text carries a
            // zone.
            EXPECT_EQ(make_address(source).to_v6().to_bytes(), own.to_bytes());
        }
    });
}

TEST_F(RouteFactoryLab, FindsTheInterfaceOfALocalAddress) {
    const lab::Host& client = lab().client();
    lab().runIn(client, [&] {
        const address_v6 linkLocal = linkLocalOf("to-router");
        address_v6 unscoped = linkLocal;
        unscoped.scope_id(0);
        struct Case {
            address local;
            std::string ifname;
            int mtu4;
            int mtu6;
        };
        // -1 stands for an MTU that was not determined: an IPv4 address yields mtu4 only, an IPv6
        // address mtu6 only, and an unknown address neither.
        const Case cases[] = {
            {client.ipv4(), "to-router", 1500, -1},    {client.ipv6(), "to-router", -1, 1500},
            {linkLocal, "to-router", -1, 1500},        {unscoped, "", -1, -1}, // the kernel's entry carries the scope
            {make_address("198.18.1.99"), "", -1, -1}, {lab().target().ipv4(), "", -1, -1},
        };
        for (const Case& c : cases) {
            // Must come back empty even when no interface matches: not finding the address is a
            // normal result, told by the empty name.
            std::string error = "stale";
            const Interface found = findInterfaceByAddress(c.local, error);
            EXPECT_TRUE(error.empty()) << c.local;
            EXPECT_EQ(c.ifname, found.name) << c.local;
            EXPECT_EQ(c.mtu4, found.mtu4) << c.local;
            EXPECT_EQ(c.mtu6, found.mtu6) << c.local;
            EXPECT_TRUE(found.mac.isZero()) << c.local;
        }
    });
}

// An interface that comes up after the table was read is found at once; one
// that is not running is not.
TEST_F(RouteFactoryLab, ReadsInterfacesAgainWhenOneIsMissing) {
    const lab::Host& client = lab().client();
    // The destructor removes the link on every way out, including a failed ASSERT, so later tests
    // find the client as it was. Deleting one end of a veth pair removes the other, and the
    // message for a link that does not exist yet is dropped.
    struct Extra {
        const Lab& lab;
        const lab::Host& client;
        ~Extra() { lab.run(client, "ip link del extra0 2>/dev/null"); }
    } cleanup{lab(), client};

    // Created before extra0 exists and kept for the whole test, so the later lookup starts from an
    // interface table without it.
    auto factory =
        lab().runIn(client, [] { return std::make_shared<RouteFactory>(log4cxx::Logger::getLogger("vxtest")); });
    EXPECT_THROW(lab().runIn(client, [&] { return factory->getInterface("extra0"); }), RouteException);

    // IPv6 is disabled before the link comes up, so extra0 gets no link-local address. The /24
    // address creates the route used below, and both ends have to be up because a veth runs only
    // while its peer does.
    const lab::CommandResult added = lab().run(
        client, "ip link add extra0 mtu 9000 type veth peer name extra1 mtu 9000"
                " && sysctl -qw net.ipv6.conf.extra0.disable_ipv6=1"
                " && ip addr add 198.18.200.1/24 dev extra0 && ip link set extra1 up && ip link set extra0 up");
    ASSERT_TRUE(added.ok()) << added.output;
    // The link state changes asynchronously, so a lookup straight after the command could still
    // find extra0 not running.
    ASSERT_TRUE(lab::waitForLink(client.netns, "extra0")) << "extra0 never ran";

    lab().runIn(client, [&] {
        // The kernel's route names an interface that the factory has not seen, so it has to read
        // the table again rather than fail.
        const std::shared_ptr<Route> route = factory->createRoute(make_address("198.18.200.7"));
        EXPECT_EQ("extra0", route->getInterface().name);
        EXPECT_EQ(make_address("198.18.200.1"), route->getSourceAddress());
        EXPECT_EQ(9000, route->getInterface().mtu4);
        EXPECT_EQ(-1, route->getInterface().mtu6); // no IPv6 on it
        std::ostringstream text;
        factory->print(text);
        EXPECT_NE(std::string::npos, text.str().find("\textra0 (")) << text.str();
        EXPECT_NE(std::string::npos, text.str().find("\tto-router (")) << text.str();
    });

    // Its peer goes down: the route stays, the interface no longer runs.
    const lab::CommandResult down = lab().run(client, "ip link set extra1 down");
    ASSERT_TRUE(down.ok()) << down.output;
    ASSERT_TRUE(lab::waitForLink(client.netns, "extra0", false)) << "extra0 still runs";
    lab().runIn(client, [&] {
        std::string name;
        std::string source;
        // A route in the kernel is enough for queryRoute, while createRoute below also needs an
        // interface that runs.
        ASSERT_TRUE(queryRoute("198.18.200.7", name, source));
        EXPECT_EQ("extra0", name);
        // The older factory has already seen extra0 running, so a new one is used to read the
        // present state.
        auto fresh = std::make_shared<RouteFactory>(log4cxx::Logger::getLogger("vxtest"));
        EXPECT_THROW(fresh->createRoute(make_address("198.18.200.7")), RouteException);
        // The route towards the target is untouched.
        EXPECT_EQ("to-router", fresh->createRoute(lab().target().ipv4())->getInterface().name);
    });
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
