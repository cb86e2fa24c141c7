/*
 * Finds the text of one address, of the family asked for, for a host name. Both public lookups
 * first test the text as a literal of their family and return it untouched, so getaddrinfo is
 * called only for other text. A failed lookup comes back as an empty string, without the reason.
 */
#include "net/packet/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

namespace {

std::string lookup(const std::string& host, int family) {
    if (host.empty())
        return std::string();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address, not one per socket type
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return std::string();
    std::string text;
    // Ends at the first entry that converts to text; an entry of another family leaves address
    // null and is passed over.
    for (addrinfo* ai = result; ai && text.empty(); ai = ai->ai_next) {
        char buffer[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (ai->ai_family == AF_INET && family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        else if (ai->ai_family == AF_INET6 && family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        if (address && inet_ntop(family, address, buffer, sizeof buffer))
            text = buffer;
    }
    // text holds its own copy by now, so the list can be released.
    freeaddrinfo(result);
    return text;
}

} // namespace

bool isIpv4Address(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The scope is cut off before the test: fe80::1%eth0 is judged as fe80::1.
bool isIpv6Address(const std::string& text) {
    in6_addr a;
    return inet_pton(AF_INET6, stripScope(text).c_str(), &a) == 1;
}

std::string stripScope(const std::string& address) {
    auto percent = address.find('%');
    return percent == std::string::npos ? address : address.substr(0, percent);
}

std::string lookupIpv4Address(const std::string& host) {
    if (isIpv4Address(host))
        return host;
    return lookup(host, AF_INET);
}

// A literal keeps its scope, while a looked-up address has none, since only sin6_addr is
// converted.
std::string lookupIpv6Address(const std::string& host) {
    if (isIpv6Address(host))
        return host;
    return lookup(host, AF_INET6);
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
