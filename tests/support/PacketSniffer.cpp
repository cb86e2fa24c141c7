/*
 * Reads IP packets from a non-blocking packet socket and hands them out dissected, with their
 * interface and time stamp. next() waits with poll, takes one packet, and drops it unless its
 * direction, protocol and the caller's match all fit. collect() repeats next() against a single
 * deadline. dropped() adds up the kernel's loss counter on the same descriptor, which lives from
 * constructor to destructor.
 */
#include "support/PacketSniffer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace vx {
namespace test {

// SOCK_DGRAM makes the kernel strip the link header, so received data starts at the IP header and
// the protocol has to come from the socket address. ETH_P_ALL is needed for Direction::LEAVING,
// because a packet socket bound to one protocol is not given outgoing packets.
PacketSniffer::PacketSniffer(Direction direction)
    : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))), direction_(direction) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "AF_PACKET socket");
    }
    // Without time stamps the packets are still seen.
    const int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    // Past the system's limit needs privilege; without it, the ordinary limit.
    const int size = RECEIVE_BUFFER;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

PacketSniffer::~PacketSniffer() { ::close(fd_); }

boost::optional<PacketSniffer::Captured> PacketSniffer::next(const Match& match, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // The cast cuts towards zero, so a timeoutMs of 0 still gives left = 0 and one look at the
        // socket; a whole millisecond past the deadline is needed before this goes negative.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) {
            return boost::none;
        }
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
            continue; // the deadline check ends the loop; EINTR retries
        }
        sockaddr_ll from{};
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t size = ::recvmsg(fd_, &message, 0);
        // The two comparisons must agree: ARRIVING passes whatever is not PACKET_OUTGOING, LEAVING
        // just PACKET_OUTGOING. A loopback packet shows up once each way, so either setting sees
        // it once. A failed read, such as EAGAIN, goes back to the deadline check.
        if (size <= 0 || (from.sll_pkttype == PACKET_OUTGOING) != (direction_ == Direction::LEAVING)) {
            continue;
        }
        int version = 0;
        if (from.sll_protocol == htons(ETH_P_IP)) {
            version = 4;
        } else if (from.sll_protocol == htons(ETH_P_IPV6)) {
            version = 6;
        } else {
            continue;
        }
        Captured captured;
        // Copies just the bytes received, since the buffer is used again for the next packet.
        captured.bytes.assign(buffer.begin(), buffer.begin() + size);
        captured.packet = ravlet::net::packet::dissectIp(captured.bytes.data(), captured.bytes.size(), version);
        // A rejected packet is already off the socket, so a later call with another match cannot
        // find it.
        if (!match(*captured.packet)) {
            continue;
        }
        captured.ifindex = from.sll_ifindex;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp;
                // Copied out rather than read through a cast pointer, as CMSG_DATA promises no
                // alignment for a timespec. Without this control message the stamp stays zero.
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                captured.stamp = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
            }
        }
        return captured;
    }
}

uint64_t PacketSniffer::dropped() {
    // The kernel's counters start again at each reading.
    tpacket_stats stats{};
    socklen_t length = sizeof(stats);
    // Readings of 3 and then 2 drops give a total of 5. If the call fails, the total so far is
    // returned.
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) {
        dropped_ += stats.tp_drops;
    }
    return dropped_;
}

std::vector<PacketSniffer::Captured> PacketSniffer::collect(const Match& match, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<Captured> result;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return result;
        }
        // Passes on just the time that is left: of 1000 ms, a first match after 300 ms leaves the
        // next wait at most 700 ms.
        boost::optional<Captured> captured = next(match, static_cast<int>(left));
        if (!captured) {
            return result;
        }
        result.push_back(std::move(*captured));
    }
}

} // namespace test
} // namespace vx
