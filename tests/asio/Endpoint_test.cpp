/*
 * Checks the endpoint value type through its public operations: accessors, stream output, equality
 * and ordering. The tests share the protocol constants and a helper that captures the streamed
 * text, and otherwise keep no common state, so they can run in any order. Expected results sit in
 * tables, and a new case is normally a new row.
 */
#include "asio/Endpoint.h"

#include "net/Layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace asio {
namespace {

// Endpoints take the protocol as a plain int, which also lets a row pass a number outside the
// enum, such as 17 below.
constexpr int TCP = static_cast<int>(net::Layer4Protocol::TCP);
constexpr int ICMP = static_cast<int>(net::Layer4Protocol::ICMP);
constexpr int UDP = static_cast<int>(net::Layer4Protocol::UDP);

std::string print(const Endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

TEST(Endpoint, DefaultAndAccessors) {
    Endpoint endpoint;
    EXPECT_EQ("", endpoint.getAddress());
    EXPECT_EQ(0, endpoint.getPort());
    EXPECT_EQ(0, endpoint.getIpVersion());
    EXPECT_EQ(0, endpoint.getProtocol());

    endpoint.setAddress("198.18.0.1");
    endpoint.setPort(65535);
    endpoint.setIpVersion(IPV4);
    endpoint.setProtocol(UDP);
    // Comparing with a constructed endpoint checks the four setters together; 65535 is the largest
    // 16-bit port.
    EXPECT_EQ(Endpoint("198.18.0.1", 65535, IPV4, UDP), endpoint);
}

TEST(Endpoint, Printing) {
    struct Case {
        Endpoint endpoint;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Endpoint(), "localhost:0 (??\?\?)"},
        {Endpoint("192.0.2.1", 80, IPV4, TCP), "192.0.2.1:80 (TCP)"},
        {Endpoint("2001:db8::1", 443, IPV6, TCP), "2001:db8::1:443 (TCP6)"},
        {Endpoint("192.0.2.1", 0, IPV4, ICMP), "192.0.2.1:0 (ICMP)"},
        {Endpoint("fe80::1%eth0", 5060, IPV6, UDP), "fe80::1%eth0:5060 (UDP6)"},
        {Endpoint("", 53, IPV4, UDP), "localhost:53 (UDP)"},
        {Endpoint("192.0.2.1", 1, 4, 17), "192.0.2.1:1 (??\?\?)"},
        {Endpoint("192.0.2.1", 1, 0, ICMP), "192.0.2.1:1 (ICMP?)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, print(c.endpoint));
    }
}

TEST(Endpoint, Equality) {
    const Endpoint base("192.0.2.1", 80, IPV4, TCP);
    EXPECT_EQ(base, Endpoint("192.0.2.1", 80, IPV4, TCP));
    EXPECT_FALSE(base != Endpoint("192.0.2.1", 80, IPV4, TCP));
    for (const Endpoint& other : {Endpoint("192.0.2.1", 80, IPV4, UDP), Endpoint("192.0.2.1", 81, IPV4, TCP),
                                  Endpoint("192.0.2.1", 80, IPV6, TCP), Endpoint("192.0.2.10", 80, IPV4, TCP)}) {
        SCOPED_TRACE(print(other));
        // EXPECT_NE goes through operator!= and the next line through operator==, so the two
        // cannot disagree unnoticed.
        EXPECT_NE(base, other);
        EXPECT_FALSE(base == other);
    }
}

TEST(Endpoint, Ordering) {
    // Listed in ascending order.
    const std::vector<Endpoint> sorted = {
        Endpoint(),
        Endpoint("10.0.0.9", 0, 0, UDP),
        Endpoint("10.0.0.1", 65535, IPV4, TCP),
        Endpoint("10.0.0.10", 8, IPV4, ICMP),
        Endpoint("10.0.0.1", 8, IPV4, UDP),
        Endpoint("10.0.0.1", 80, IPV4, UDP),
        Endpoint("10.0.0.10", 443, IPV4, UDP),
        Endpoint("10.0.0.2", 443, IPV4, UDP),
        Endpoint("10.0.0.20", 443, IPV4, UDP),
        Endpoint("::1", 1, IPV6, TCP),
        Endpoint("2001:db8::1", 0, IPV6, ICMP),
        Endpoint("1.1.1.1", 1, IPV6, UDP),
    };
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_FALSE(sorted[i] < sorted[i]) << i;
        for (size_t j = i + 1; j < sorted.size(); ++j) {
            EXPECT_TRUE(sorted[i] < sorted[j]) << i << " < " << j;
            EXPECT_FALSE(sorted[j] < sorted[i]) << j << " < " << i;
        }
    }
    // No two rows are equivalent, so sorting the reversed list has exactly one right result.
    std::vector<Endpoint> shuffled(sorted.rbegin(), sorted.rend());
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(sorted, shuffled);

    // Usable as a map key: equal endpoints meet in one entry.
    std::map<Endpoint, int> counts;
    ++counts[Endpoint("192.0.2.1", 80, IPV4, TCP)];
    ++counts[Endpoint("192.0.2.1", 80, IPV4, TCP)];
    ++counts[Endpoint("192.0.2.1", 80, IPV4, UDP)];
    // Checked before the lookup below, because operator[] inserts a missing key.
    EXPECT_EQ(2u, counts.size());
    EXPECT_EQ(2, (counts[Endpoint("192.0.2.1", 80, IPV4, TCP)]));
}

} // namespace
} // namespace asio
} // namespace ravlet
} // namespace vx
