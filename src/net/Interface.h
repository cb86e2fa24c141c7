#pragma once
// Local network interfaces as the probes see them: name, link-layer address
// and the MTUs read through an IPv4 and an IPv6 socket.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

struct sockaddr;
struct sockaddr_ll;

namespace vx {
namespace ravlet {
namespace net {

/// Six bytes of link-layer address; all zero when unknown.
class MacAddress {
public:
    static constexpr std::size_t SIZE = 6;

    MacAddress();
    /// From a struct sockaddr whose sa_data begins with the six bytes.
    explicit MacAddress(const struct sockaddr& address);
    /// From the first six bytes of sll_addr.
    explicit MacAddress(const struct sockaddr_ll& address);
    /// From six raw bytes.
    explicit MacAddress(const uint8_t* bytes);

    /// "00:1A:2B:3C:4D:5E": upper-case hexadecimal, colon separated.
    std::string toString() const;
    bool isZero() const;
    const uint8_t* bytes() const { return bytes_; }

    bool operator==(const MacAddress& other) const;
    bool operator!=(const MacAddress& other) const { return !(*this == other); }
    /// Lexicographic over the bytes taken as unsigned, first byte most significant.
    bool operator<(const MacAddress& other) const;

private:
    uint8_t bytes_[SIZE];
};

std::ostream& operator<<(std::ostream& out, const MacAddress& mac);

/// One local interface. An empty name means that no interface was found.
struct Interface {
    Interface();
    explicit Interface(const std::string& name);

    std::string name;
    MacAddress mac;
    int32_t mtu4; ///< MTU read through an IPv4 socket; -1 until read.
    int32_t mtu6; ///< MTU read through an IPv6 socket; -1 until read.
};

/// Interfaces are the same when their names are; MAC and MTUs are not compared.
bool operator==(const Interface& a, const Interface& b);

/// "eth0 (00:1A:2B:3C:4D:5E), mtu4 1500, mtu6 -1"
std::ostream& operator<<(std::ostream& out, const Interface& interface);

} // namespace net
} // namespace ravlet
} // namespace vx
