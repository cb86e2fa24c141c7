/*
 * Builds one-way segments by hand and sends them through raw sockets, without a TCP connection.
 * craft() is the one place that lays out a segment. craftPing() shifts the stamp and calls it, and
 * the two batch senders craft each packet just before handing it to sendOn(). A batch keeps one
 * socket for all its packets, while send() opens and closes one for a single packet the caller
 * crafted.
 */
#include "support/OnewayPinger.h"

#include "net/OnewayTcpHeader.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace vx::test {

namespace pkt = ravlet::net::packet;

// The system clock is used because stamps count from the Unix epoch, which a steady clock does not
// promise.
int64_t wallClockMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

pkt::Packet OnewayPinger::craft(MessageType type, uint8_t count, int64_t ts2, size_t padding) const {
    const auto destination = boost::asio::ip::make_address(options_.destination);
    const bool ipv6 = destination.is_v6();
    pkt::Packet packet;
    if (ipv6) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp(options_.source);
        ip.setDestinationIp(options_.destination);
        // DSCP is the upper six bits of the traffic class: 46 becomes 184, with the two ECN bits
        // zero. The IPv4 setter below takes the value unshifted.
        ip.setTrafficClass(static_cast<uint8_t>(options_.dscp << 2));
        ip.setHopLimit(64);
        packet.push(ip);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp(options_.source);
        ip.setDestinationIp(options_.destination);
        ip.setDscp(options_.dscp);
        ip.setTtl(64);
        ip.setFlags(pkt::Ipv4Layer::DONT_FRAGMENT);
        packet.push(ip);
    }
    ravlet::net::OnewayTcpHeader header(options_.v2);
    header.setType(type);
    header.setSequence(count);
    header.setAgentId(options_.agentId);
    header.setTaskId(options_.taskId);
    header.setRound(options_.round);
    header.setTs1(0);
    header.setTs2(ts2);
    std::vector<uint8_t> payload(header.data(), header.data() + header.size());
    if (type == MessageType::PING) {
        // The block is 16 bytes for both families. An IPv4 address fills the first four and leaves
        // twelve zeros, so what follows starts at the same offset either way.
        std::vector<uint8_t> block(16, 0);
        if (ipv6) {
            const auto bytes = destination.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.end(), block.begin());
        } else {
            const auto bytes = destination.to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), block.begin());
        }
        payload.insert(payload.end(), block.begin(), block.end());
        // Padding is added for pings only; for other types the argument has no effect.
        payload.insert(payload.end(), padding, 0);
    }

    pkt::TcpLayer tcp;
    // No handshake precedes the segment: ports, sequence and acknowledgement numbers come straight
    // from the options and are the same in each segment of a batch.
    tcp.setSourcePort(options_.sourcePort);
    tcp.setDestinationPort(options_.destinationPort);
    tcp.setSequenceNumber(options_.tcpSequence);
    tcp.setAcknowledgementNumber(options_.tcpAcknowledgement);
    tcp.setFlags(pkt::TcpLayer::ACK | pkt::TcpLayer::PSH);
    packet.push(tcp);
    packet.push(pkt::RawLayer(std::move(payload)));
    packet.craft();
    return packet;
}

// With stampEarlyUs at 20000, a ping sent at 1000000 is stamped 980000 and seems to have been 20
// ms longer on its way.
pkt::Packet OnewayPinger::craftPing(uint8_t sequence, int64_t sendTimeUs) const {
    return craft(MessageType::PING, sequence, sendTimeUs - options_.stampEarlyUs);
}

namespace {

// With IPPROTO_RAW the kernel expects the IP header in the buffer, which is why craft() writes
// one. The caller owns the descriptor.
int openRawSocket(bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    return fd;
}

bool sendOn(int fd, const boost::asio::ip::address& destination, const pkt::Packet& packet) {
    const std::vector<uint8_t> bytes = packet.getBytes();
    ssize_t sent;
    if (destination.is_v6()) {
        // The port stays zero because a raw socket has none; the TCP port is inside the packet.
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        const auto address = destination.to_v6().to_bytes();
        std::copy(address.begin(), address.end(), to.sin6_addr.s6_addr);
        sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // to_uint() gives host byte order, so it is converted; the IPv6 bytes above are already in
        // network order.
        to.sin_addr.s_addr = htonl(destination.to_v4().to_uint());
        sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    return sent == static_cast<ssize_t>(bytes.size());
}

} // namespace

bool OnewayPinger::send(const pkt::Packet& packet) const {
    const auto destination = boost::asio::ip::make_address(options_.destination);
    const int fd = openRawSocket(destination.is_v6());
    const bool sent = sendOn(fd, destination, packet);
    ::close(fd);
    return sent;
}

int OnewayPinger::sendPings() const {
    const auto destination = boost::asio::ip::make_address(options_.destination);
    const int fd = openRawSocket(destination.is_v6());
    int sent = 0;
    for (int i = 0; i < options_.count; ++i) {
        // The pause comes before each ping except the first, so 50 pings at 10 ms take at least
        // 490 ms.
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.intervalMs));
        }
        // The stamp is read after the pause, so the pause does not count as delay. The sequence is
        // one byte: ping 256 carries 0 again. A refused ping is not counted and the loop goes on.
        sent += sendOn(fd, destination, craftPing(static_cast<uint8_t>(i), wallClockMicroseconds())) ? 1 : 0;
    }
    ::close(fd);
    return sent;
}

int OnewayPinger::sendClockOffsetRequests(int count, bool newRounds) const {
    const auto destination = boost::asio::ip::make_address(options_.destination);
    const int fd = openRawSocket(destination.is_v6());
    // A copy takes the changing round, so the pinger's own options stay as they were.
    OnewayPinger request(options_);
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        // From round 5, three requests carry 5, 6 and 7 with newRounds, otherwise 5 each time.
        request.options_.round = newRounds ? options_.round + i : options_.round;
        sent += sendOn(fd, destination, request.craft(MessageType::CLOCK_OFFSET, 0, -1)) ? 1 : 0;
    }
    ::close(fd);
    return sent;
}

} // namespace vx::test
