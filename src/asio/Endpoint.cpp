/*
 * Compares endpoints field by field and prints them as text. Addresses are compared as strings, so
 * two spellings of one IP address, such as ::1 and 0:0:0:0:0:0:0:1, make different endpoints.
 */
#include "asio/Endpoint.h"

#include <tuple>

namespace vx {
namespace ravlet {
namespace asio {

Endpoint::Endpoint(const std::string& address, uint16_t port, int ipVersion, int protocol)
    : address_(address), port_(port), ipVersion_(ipVersion), protocol_(protocol) {}

bool Endpoint::operator==(const Endpoint& other) const {
    return ipVersion_ == other.ipVersion_ && protocol_ == other.protocol_ && port_ == other.port_ &&
           address_ == other.address_;
}

bool Endpoint::operator<(const Endpoint& other) const {
    // Ties the same four fields that operator== compares, by reference, so two endpoints are equal
    // exactly when neither is less.
    return std::tie(ipVersion_, protocol_, port_, address_) <
           std::tie(other.ipVersion_, other.protocol_, other.port_, other.address_);
}

std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint) {
    if (endpoint.getAddress().empty()) {
        out << "localhost";
    } else {
        out << endpoint.getAddress();
    }
    out << ':' << endpoint.getPort() << " (";
    switch (endpoint.getProtocol()) {
    case 1:
        out << "TCP";
        break;
    case 2:
        out << "ICMP";
        break;
    case 3:
        out << "UDP";
        break;
    default:
        out << "???";
        break;
    }
    // Follows the protocol without a space: UDP over IPV6 prints UDP6, while IPV4 adds nothing.
    switch (endpoint.getIpVersion()) {
    case IPV4:
        break;
    case IPV6:
        out << '6';
        break;
    default:
        out << '?';
        break;
    }
    return out << ')';
}

} // namespace asio
} // namespace ravlet
} // namespace vx
