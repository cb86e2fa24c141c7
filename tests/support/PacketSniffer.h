#pragma once
// Sees the IP packets that arrive in one network namespace, for lab tests:
// an AF_PACKET datagram socket on every interface of the namespace in which
// it is opened (open it inside a lab host with Lab::runIn). Packets the
// namespace sends itself are skipped, unless the sniffer is made to see only
// those; loopback traffic is seen once. Each packet carries the kernel's time
// stamp where the kernel gives one. Its buffer holds megabytes, so that a
// reader that falls behind on a loaded machine loses none of a busy run, and
// it tells how many the kernel had to drop all the same.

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
        /// When it arrived (a leaving packet: when the sender's system call
        /// handed it to the link), on the wall clock; zero where the kernel
        /// gives no time stamp (user-mode emulation). Compare stamps only with
        /// each other and with the wall clock.
        std::chrono::nanoseconds stamp{0};
    };
    using Match = std::function<bool(const ravlet::net::packet::Packet&)>;

    /// Which packets of the namespace a sniffer sees.
    enum class Direction { ARRIVING, LEAVING };

    /// Opens the socket in the calling thread's namespace; throws std::system_error.
    explicit PacketSniffer(Direction direction = Direction::ARRIVING);
    ~PacketSniffer();
    PacketSniffer(const PacketSniffer&) = delete;
    PacketSniffer& operator=(const PacketSniffer&) = delete;

    /// The next arriving packet that `match` accepts, waiting at most
    /// `timeoutMs` in all; none when the time is up.
    boost::optional<Captured> next(const Match& match, int timeoutMs);
    /// Every arriving packet that `match` accepts within `timeoutMs`.
    std::vector<Captured> collect(const Match& match, int timeoutMs);
    /// Packets the kernel dropped for want of room in the socket's buffer so far.
    uint64_t dropped();

private:
    static constexpr int RECEIVE_BUFFER = 16 << 20;

    int fd_;
    Direction direction_;
    uint64_t dropped_ = 0;
};

} // namespace test
} // namespace vx
