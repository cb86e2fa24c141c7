// Interfaces, MAC addresses, routes and the route factory on this host's
// loopback (no privileges, no traffic). The lab tests cover real routes.
#include "net/RouteFactory.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/functional/hash.hpp>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace {

using boost::asio::ip::make_address;

using vx::test::LogScope;

// The kernel's own MTU for an interface, to compare with what the code under test reports. If the
// file cannot be opened, the extraction leaves mtu as it was and the result is -1, the value an
// Interface also carries while an MTU is unset.
int sysfsMtu(const std::string& ifname) {
    std::ifstream in("/sys/class/net/" + ifname + "/mtu");
    int mtu = -1;
    in >> mtu;
    return mtu;
}

// Six raw bytes, a sockaddr_ll and a plain sockaddr must all lead to the same address. The text
// form has two upper-case hex digits per byte, so a zero byte prints as 00.
TEST(MacAddress, BuildsAndPrints) {
    const uint8_t bytes[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const MacAddress fromBytes(bytes);
    EXPECT_EQ("00:1A:2B:3C:4D:5E", fromBytes.toString());
    std::ostringstream text;
    text << fromBytes;
    EXPECT_EQ("00:1A:2B:3C:4D:5E", text.str());
    EXPECT_FALSE(fromBytes.isZero());

    EXPECT_TRUE(MacAddress().isZero());
    EXPECT_EQ("00:00:00:00:00:00", MacAddress().toString());

    // sll_addr has room for eight bytes and a MAC address takes six, so a nonzero seventh byte
    // shows whether the constructor reads too far.
    sockaddr_ll link{};
    std::memcpy(link.sll_addr, bytes, sizeof(bytes));
    link.sll_addr[6] = 0xff; // beyond the six bytes: ignored
    EXPECT_EQ(fromBytes, MacAddress(link));

    sockaddr generic{};
    std::memcpy(generic.sa_data, bytes, sizeof(bytes));
    EXPECT_EQ(fromBytes, MacAddress(generic));
}

// As a signed char 0x80 would be -128 and sort below 0x7f, which is 127. Compared as unsigned, 128
// follows 127, and a later byte decides only when the earlier ones are equal.
TEST(MacAddress, OrdersBytesAsUnsigned) {
    const uint8_t low[] = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t high[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint8_t lastByte[] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_LT(MacAddress(low), MacAddress(high));
    EXPECT_FALSE(MacAddress(high) < MacAddress(low));
    EXPECT_LT(MacAddress(high), MacAddress(lastByte));
    EXPECT_FALSE(MacAddress(high) < MacAddress(high));
    EXPECT_NE(MacAddress(high), MacAddress(lastByte));
}

// An MTU that was not set prints as -1. Equality looks at the name alone, so two readings of one
// interface compare equal even if their MAC addresses or MTUs differ.
TEST(Interface, PrintsAndComparesByName) {
    Interface eth0("eth0");
    const uint8_t bytes[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    eth0.mac = MacAddress(bytes);
    eth0.mtu4 = 1500;
    std::ostringstream text;
    text << eth0;
    EXPECT_EQ("eth0 (00:1A:2B:3C:4D:5E), mtu4 1500, mtu6 -1", text.str());

    std::ostringstream empty;
    empty << Interface();
    EXPECT_EQ(" (00:00:00:00:00:00), mtu4 -1, mtu6 -1", empty.str());

    Interface other("eth0");
    other.mtu6 = 9000;
    EXPECT_TRUE(eth0 == other);
    EXPECT_FALSE(eth0 == Interface("eth1"));
}

TEST(Route, PrintsTheSourceFamilysMtu) {
    Interface eth0("eth0");
    const uint8_t bytes[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    eth0.mac = MacAddress(bytes);
    eth0.mtu4 = 1500;
    eth0.mtu6 = 1280;

    const Route v4(eth0, make_address("192.0.2.7"));
    std::ostringstream text4;
    text4 << v4;
    EXPECT_EQ("eth0 (00:1A:2B:3C:4D:5E), mtu4 1500, mtu6 1280 (00:1A:2B:3C:4D:5E), inet 192.0.2.7, mtu4 1500",
              text4.str());

    const Route v6(eth0, make_address("2001:db8::7"));
    std::ostringstream text6;
    text6 << v6;
    EXPECT_EQ("eth0 (00:1A:2B:3C:4D:5E), mtu4 1500, mtu6 1280 (00:1A:2B:3C:4D:5E), inet6 2001:db8::7, mtu6 1280",
              text6.str());

    EXPECT_EQ("eth0", v4.getInterface().name);
    EXPECT_EQ(eth0.mac, v4.getMacAddress());
    EXPECT_EQ(make_address("192.0.2.7"), v4.getSourceAddress());
}

TEST(AddressHash, HashesValueNotScope) {
    const AddressHash hash;
    EXPECT_EQ(0xc0000207u, hash(make_address("192.0.2.7")));

    boost::asio::ip::address_v6 scoped = make_address("fe80::1").to_v6();
    const std::size_t unscoped = hash(scoped);
    scoped.scope_id(3);
    EXPECT_EQ(unscoped, hash(scoped));
    const auto bytes = scoped.to_bytes();
    EXPECT_EQ(boost::hash_range(bytes.begin(), bytes.end()), unscoped);
    EXPECT_NE(unscoped, hash(make_address("fe80::2")));
}

TEST(RouteException, SaysNoRouteToHost) {
    const RouteException error;
    EXPECT_STREQ("No route to host", error.what());
    const ResolutionException& base = error;
    EXPECT_STREQ("No route to host", base.what());
    EXPECT_TRUE((std::is_base_of<ResolutionException, InterfaceResolutionException>::value));
}

// Text that is no complete address, or whose scope cannot be used, gives false and leaves both
// outputs as they were. 4294967296 is 2^32, one more than a 32-bit scope id can hold; cut to 32
// bits it would turn into 0.
TEST(QueryRoute, RejectsTextsItCannotAsk) {
    for (const char* text : {"", "not an address", "198.18.1", "198.18.1.1%lo", "fe80::1%", "fe80::1%no-such-if0",
                             "fe80::1%4294967296", "2001:db8::zz"}) {
        std::string name = "unchanged";
        std::string source = "unchanged";
        EXPECT_FALSE(queryRoute(text, name, source)) << text;
        EXPECT_EQ("unchanged", name) << text;
        EXPECT_EQ("unchanged", source) << text;
    }
}

TEST(QueryRoute, LocalAddressIsNoRoute) {
    std::string name;
    std::string source;
    EXPECT_FALSE(queryRoute("127.0.0.1", name, source));
    EXPECT_FALSE(queryRoute("::1", name, source));
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(source.empty());
}

// A successful lookup has to empty the error text, hence the stale value at the start. Asked with
// an IPv4 address, it fills in mtu4 and leaves mtu6 at -1.
TEST(FindInterfaceByAddress, FindsLoopback) {
    std::string error = "stale";
    const Interface lo = findInterfaceByAddress(make_address("127.0.0.1"), error);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ("lo", lo.name);
    EXPECT_EQ(sysfsMtu("lo"), lo.mtu4);
    EXPECT_EQ(-1, lo.mtu6);
    EXPECT_TRUE(lo.mac.isZero());

    // An address that no interface has is a normal outcome, not an error: the result has an empty
    // name and the error text stays empty. Callers have to test the name.
    const Interface none = findInterfaceByAddress(make_address("198.18.255.254"), error);
    EXPECT_TRUE(none.name.empty());
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(-1, none.mtu4);
}

TEST(RouteFactory, ReadsRunningInterfaces) {
    const RouteFactory::InterfaceTable table = RouteFactory::getLocalInterfaces();
    const auto lo = table.find("lo");
    ASSERT_NE(table.end(), lo);
    EXPECT_EQ("lo", lo->second.name);
    EXPECT_EQ(sysfsMtu("lo"), lo->second.mtu4);
    EXPECT_TRUE(lo->second.mac.isZero());
}

// The capture is declared before the factory, so it sees the factory's messages from the first one
// on. The failed lookup must show up both as an exception and as a warning that names the
// destination.
TEST(RouteFactory, LocalDestinationHasNoRoute) {
    LogScope capture("route");
    RouteFactory factory;
    EXPECT_THROW(factory.createRoute(make_address("127.0.0.1")), RouteException);
    try {
        factory.createRoute(make_address("127.0.0.1"));
    } catch (const RouteException& e) {
        EXPECT_STREQ("No route to host", e.what());
    }

    EXPECT_TRUE(capture.log->contains("TRACE Selecting best interface to destination 127.0.0.1"));
    EXPECT_TRUE(capture.log->contains("WARN Cannot find route for 127.0.0.1"));
    // The first route reads the interfaces, the second finds them fresh.
    int updates = 0;
    for (const std::string& m : capture.log->lines()) {
        updates += m == "TRACE Updating list of interfaces." ? 1 : 0;
    }
    EXPECT_EQ(1, updates);
}

TEST(RouteFactory, UnknownInterfaceIsReadAgainBeforeItFails) {
    LogScope capture("route");
    // Nothing read yet: the miss reads the table and finds loopback.
    RouteFactory factory;
    const Interface lo = factory.getInterface("lo");
    EXPECT_EQ("lo", lo.name);
    EXPECT_EQ(sysfsMtu("lo"), lo.mtu4);
    // The name is still missing after the table was read again, and only then does the lookup
    // throw.
    EXPECT_THROW(factory.getInterface("no-such-if0"), RouteException);
    EXPECT_TRUE(capture.log->contains("WARN Cannot find interface no-such-if0"));

    std::ostringstream text;
    factory.print(text);
    EXPECT_EQ(0u, text.str().find("Interfaces:\n"));
    // The expected text stops after the mtu4 value, so the test does not depend on the mtu6 of the
    // host's loopback.
    EXPECT_NE(std::string::npos, text.str().find("\tlo (00:00:00:00:00:00), mtu4 " + std::to_string(sysfsMtu("lo"))));
}

// The factory is given vxtest.parent but the capture sits on vxtest.parent.route. Since log4cxx
// passes events from child to parent and not downwards, the two lines arrive only if the factory
// logs to the child named route.
TEST(RouteFactory, NamesItsLoggerAfterTheParent) {
    LogScope capture("vxtest.parent.route");
    RouteFactory factory(log4cxx::Logger::getLogger("vxtest.parent"));
    factory.logInterfaces(log4cxx::Level::getDebug());
    // The constructor logs the table it read at TRACE, logInterfaces at the level asked for.
    ASSERT_EQ(2u, capture.log->lines().size());
    EXPECT_EQ(0u, capture.log->lines()[0].find("TRACE Interfaces:\n"));
    EXPECT_EQ(0u, capture.log->lines()[1].find("DEBUG Interfaces:\n"));
    EXPECT_NE(std::string::npos, capture.log->lines()[1].find("\tlo ("));
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
