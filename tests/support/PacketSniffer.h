#pragma once
// Sees the IP packets that arrive in one network namespace, for lab tests:
// an AF_PACKET datagram socket on every interface of the namespace in which
// it is opened (open it inside a lab host with Lab::runIn). Packets the
// namespace sends itself are skipped; loopback traffic is seen once. Each
// packet carries the kernel's receive time stamp where the kernel gives one.

#include "net/packet/Packet.h"

#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace vx {
namespace test {

class PacketSniffer {
public:
    struct Captured {
        std::vector<uint8_t> bytes;    ///< from the IP header on
        ravlet::net::PacketPtr packet; ///< the bytes dissected by the packet model
        int ifindex = 0;               ///< where it arrived (an index of the sniffer's namespace)
        /// When it arrived, on the wall clock; zero where the kernel gives no
        /// time stamp (user-mode emulation). Compare stamps only with each other.
        std::chrono::nanoseconds stamp{0};
    };
    using Match = std::function<bool(const ravlet::net::packet::Packet&)>;

    /// Opens the socket in the calling thread's namespace; throws std::system_error.
    PacketSniffer();
    ~PacketSniffer();
    PacketSniffer(const PacketSniffer&) = delete;
    PacketSniffer& operator=(const PacketSniffer&) = delete;

    /// The next arriving packet that `match` accepts, waiting at most
    /// `timeoutMs` in all; none when the time is up.
    boost::optional<Captured> next(const Match& match, int timeoutMs);
    /// Every arriving packet that `match` accepts within `timeoutMs`.
    std::vector<Captured> collect(const Match& match, int timeoutMs);

private:
    int fd_;
};

} // namespace test
} // namespace vx
