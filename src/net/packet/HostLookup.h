#pragma once
// Address literals and host-name lookup (getaddrinfo), one family at a time.

#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

bool isIpv4Address(const std::string& text);
/// An IPv6 literal, optionally with a "%scope" suffix.
bool isIpv6Address(const std::string& text);
/// The first address of that family for a host name (a literal of the family
/// comes back as it is); an empty text when there is none.
std::string lookupIpv4Address(const std::string& host);
std::string lookupIpv6Address(const std::string& host);
/// The address text without an IPv6 "%scope" suffix.
std::string stripScope(const std::string& address);

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
