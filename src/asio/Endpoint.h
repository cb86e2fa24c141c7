#pragma once
// One end of a conversation: address text, port, IP version and layer-4
// protocol. A plain value; nothing is resolved or validated.

#include <cstdint>
#include <ostream>
#include <string>

namespace vx {
namespace ravlet {
namespace asio {

/// IP version of an endpoint; 0 means not set.
enum IpVersion : int32_t { IPV4 = 1, IPV6 = 2 };

class Endpoint {
public:
    Endpoint() = default;
    /// `protocol` uses the numbering of net::Layer4Protocol (1 TCP, 2 ICMP, 3 UDP).
    Endpoint(const std::string& address, uint16_t port, int ipVersion, int protocol);

    const std::string& getAddress() const { return address_; }
    void setAddress(const std::string& address) { address_ = address; }
    uint16_t getPort() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    int getIpVersion() const { return ipVersion_; }
    void setIpVersion(int ipVersion) { ipVersion_ = ipVersion; }
    int getProtocol() const { return protocol_; }
    void setProtocol(int protocol) { protocol_ = protocol; }

    bool operator==(const Endpoint& other) const;
    bool operator!=(const Endpoint& other) const { return !(*this == other); }
    /// Orders by IP version, protocol, port, then address text.
    bool operator<(const Endpoint& other) const;

private:
    std::string address_;
    uint16_t port_ = 0;
    int32_t ipVersion_ = 0;
    int32_t protocol_ = 0;
};

/// "192.0.2.1:80 (TCP)", "2001:db8::1:443 (TCP6)", "localhost:0 (????)".
std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint);

} // namespace asio
} // namespace ravlet
} // namespace vx
