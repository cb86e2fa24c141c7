#include "support/PacketSniffer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace vx {
namespace test {

PacketSniffer::PacketSniffer() : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "AF_PACKET socket");
    }
}

PacketSniffer::~PacketSniffer() { ::close(fd_); }

boost::optional<PacketSniffer::Captured> PacketSniffer::next(const Match& match, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) {
            return boost::none;
        }
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
            continue; // the deadline check ends the loop; EINTR retries
        }
        sockaddr_ll from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t size =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size <= 0 || from.sll_pkttype == PACKET_OUTGOING) {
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
        captured.bytes.assign(buffer.begin(), buffer.begin() + size);
        captured.packet = ravlet::net::packet::dissectIp(captured.bytes.data(), captured.bytes.size(), version);
        if (!match(*captured.packet)) {
            continue;
        }
        captured.ifindex = from.sll_ifindex;
        return captured;
    }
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
        boost::optional<Captured> captured = next(match, static_cast<int>(left));
        if (!captured) {
            return result;
        }
        result.push_back(std::move(*captured));
    }
}

} // namespace test
} // namespace vx
