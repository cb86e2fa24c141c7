/*
 * Implements MAC addresses as six plain bytes, and interfaces identified by name. The MAC
 * constructors first zero the bytes and then copy from their source, while comparison and the zero
 * test work on the bytes directly. Printing an interface goes through the MAC's text form.
 */
#include "net/Interface.h"

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace vx {
namespace ravlet {
namespace net {

namespace {

const MacAddress& zeroMac() {
    // Built on first use, so it is ready even if another file's static initialisation asks for it.
    static const MacAddress zero;
    return zero;
}

} // namespace

MacAddress::MacAddress() { std::memset(bytes_, 0, SIZE); }

MacAddress::MacAddress(const struct sockaddr& address) : MacAddress() {
    static_assert(sizeof(address.sa_data) >= SIZE, "sa_data holds a MAC address");
    std::memcpy(bytes_, address.sa_data, SIZE);
}

MacAddress::MacAddress(const struct sockaddr_ll& address) : MacAddress() {
    static_assert(sizeof(address.sll_addr) >= SIZE, "sll_addr holds a MAC address");
    std::memcpy(bytes_, address.sll_addr, SIZE);
}

// The pointer must lead to at least six readable bytes; neither null nor length is checked.
MacAddress::MacAddress(const uint8_t* bytes) : MacAddress() { std::memcpy(bytes_, bytes, SIZE); }

std::string MacAddress::toString() const {
    // Six pairs of digits, five colons and the terminating zero take 12 + 5 + 1 = 18 characters,
    // exactly 3 * SIZE.
    char text[3 * SIZE];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes_[0], bytes_[1], bytes_[2], bytes_[3],
                  bytes_[4], bytes_[5]);
    return text;
}

bool MacAddress::isZero() const { return *this == zeroMac(); }

bool MacAddress::operator==(const MacAddress& other) const { return std::memcmp(bytes_, other.bytes_, SIZE) == 0; }

bool MacAddress::operator<(const MacAddress& other) const {
    // memcmp compares as unsigned char.
    return std::memcmp(bytes_, other.bytes_, SIZE) < 0;
}

std::ostream& operator<<(std::ostream& out, const MacAddress& mac) { return out << mac.toString(); }

Interface::Interface() : mtu4(-1), mtu6(-1) {}

Interface::Interface(const std::string& name) : name(name), mtu4(-1), mtu6(-1) {}

// Two interfaces without a name compare equal as well, so a match alone doesn't prove that one was
// found.
bool operator==(const Interface& a, const Interface& b) { return a.name == b.name; }

std::ostream& operator<<(std::ostream& out, const Interface& interface) {
    return out << interface.name << " (" << interface.mac << "), mtu4 " << interface.mtu4 << ", mtu6 "
               << interface.mtu6;
}

} // namespace net
} // namespace ravlet
} // namespace vx
