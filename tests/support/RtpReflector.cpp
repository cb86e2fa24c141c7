/*
 * Answers RTP-shaped UDP probes with a time-stamped echo, from a background thread that runs from
 * construction to destruction. serve() waits for a datagram, collects the kernel's arrival time
 * and the DSCP value, and passes them to answer(). That method lets echo() judge the probe,
 * applies the limit per sender and sends either through the ordinary UDP socket or as a hand-built
 * IP packet through the raw one. ticks(), checksum() and echo() work from their arguments alone.
 * The destructor wakes and joins the thread before it closes the descriptors.
 */
#include "support/RtpReflector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace vx::test {

namespace {

struct Codec {
    int id;
    int clock;   ///< ticks per second
    int payload; ///< RTP payload bytes of one packet
};

// The codecs probes may use.
const Codec CODECS[] = {{0, 8000, 160},  {1, 7000, 60}, {2, 7000, 80},  {3, 8000, 80},  {4, 8000, 24},  {5, 8000, 20},
                        {6, 16000, 112}, {7, 8000, 70}, {8, 16000, 90}, {9, 8000, 160}, {127, 1000, 44}};

const Codec* findCodec(int id) {
    for (const Codec& codec : CODECS) {
        if (codec.id == id) {
            return &codec;
        }
    }
    return nullptr;
}

// Offsets from the start of the RTP packet, not lengths: the extension follows the 12-byte header.
// LARGEST_ECHO is the longest payload in the table, 160, plus those 12 bytes.
constexpr std::size_t EXTENSION_END_V1 = 32;
constexpr std::size_t EXTENSION_END_V2 = 56;
constexpr std::size_t LARGEST_ECHO = 172;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// RFC 1071 over big-endian words.
uint32_t sum16(const uint8_t* data, std::size_t size, uint32_t sum = 0) {
    // The sum is left unfolded so that it can be carried into another call through sum. Only the
    // last piece may have an odd size, since its lone byte is padded as a high byte.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += get16(data + i);
    }
    if (size % 2 != 0) {
        sum += uint32_t(data[size - 1]) << 8;
    }
    return sum;
}

// Repeats because adding the carry can carry again: 0x1fffe becomes 0x10000, then 1, and the
// complement is 0xfffe.
uint16_t fold(uint32_t sum) {
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

int64_t wallMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string senderKey(const sockaddr_storage& sender) {
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (sender.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sender);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&sender);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    }
    return std::string(text) + "/" + std::to_string(port);
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

int RtpReflector::clockRate(int codec) {
    const Codec* row = findCodec(codec);
    return row != nullptr ? row->clock : 0;
}

// Whole seconds are taken relative to round before the multiplication, since present-day
// microseconds times a clock of 8000 would overflow 64 bits. At that clock, round 100 and
// 101500000 microseconds give 1 * 8000 + 4000 = 12000. A result out of range in either direction
// becomes 0x7fffffff, and an unknown codec gives 0.
int32_t RtpReflector::ticks(int codec, uint32_t round, int64_t micros) {
    const int64_t clock = clockRate(codec);
    const int64_t seconds = micros / 1000000;
    const int64_t rest = micros % 1000000;
    const int64_t value = (seconds - int64_t(round)) * clock + rest * clock / 1000000;
    if (value >= (int64_t(1) << 31) || value <= -(int64_t(1) << 31)) {
        return 0x7fffffff;
    }
    return static_cast<int32_t>(value);
}

// Starts at 14 to leave out the checksum field itself in bytes 12 and 13; end must not be below
// that. The codec is subtracted modulo 65536, so a folded sum of 2 with codec 5 gives 0xfffd.
uint16_t RtpReflector::checksum(const uint8_t* rtp, std::size_t end, int codec) {
    // Words with their first byte as the low-order one.
    uint32_t sum = 0;
    for (std::size_t i = 14; i + 1 < end; i += 2) {
        sum += uint32_t(rtp[i]) | uint32_t(rtp[i + 1]) << 8;
    }
    if ((end - 14) % 2 != 0) {
        sum += rtp[end - 1];
    }
    return static_cast<uint16_t>(fold(sum) - codec);
}

std::vector<uint8_t> RtpReflector::echo(const uint8_t* probe, std::size_t size, int64_t arrival, int64_t departure,
                                        uint16_t ipId, uint8_t dscp) {
    if (size < EXTENSION_END_V1 || probe[0] != 0x80) {
        return {};
    }
    const int codec = probe[1] & 0x7f;
    const Codec* row = findCodec(codec);
    const int version = probe[16] >> 4;
    const int type = probe[16] & 0x0f;
    // Byte 16 holds the version in its high half and the type in its low half: 0x11 is a version 1
    // request, answered with 0x12. Every version other than 1 is held to the longer extension.
    const std::size_t end = version == 1 ? EXTENSION_END_V1 : EXTENSION_END_V2;
    if (row == nullptr || type != 1 || size < end) {
        return {};
    }
    if (get16(probe + 12) != checksum(probe, end, codec)) {
        return {};
    }
    const uint32_t round = get32(probe + 20);

    std::vector<uint8_t> reply(LARGEST_ECHO, 0);
    uint8_t* r = reply.data();
    std::memcpy(r, probe, 12); // version, codec, sequence, time stamp, SSRC
    // Overwrites the probe's time stamp copied just above; the probe's sequence number is kept and
    // repeated in the extension.
    put32(r + 4, static_cast<uint32_t>(ticks(codec, round, departure)));
    put16(r + 14, get16(probe + 2));
    r[16] = static_cast<uint8_t>(version << 4 | 2);
    r[17] = dscp;
    put16(r + 18, ipId);
    put32(r + 20, round);
    put32(r + 24, static_cast<uint32_t>(ticks(codec, round, departure)));
    put32(r + 28, static_cast<uint32_t>(ticks(codec, round, arrival)));
    // The checksum covers the whole extension even where the packet is shorter.
    put16(r + 12, checksum(r, end, codec));
    // The cut comes after the checksum. For codec 5 it leaves 32 bytes, and the version 2
    // extension bytes lost are all zero, so they added nothing to the sum.
    reply.resize(static_cast<std::size_t>(row->payload) + 12);
    return reply;
}

RtpReflector::RtpReflector(const std::string& address, uint16_t port, Options options) : options_(options) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        ipv6_ = true;
        auto* a = reinterpret_cast<sockaddr_in6*>(&local_);
        a->sin6_family = AF_INET6;
        a->sin6_addr = v6;
        a->sin6_port = htons(port);
    } else if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&local_);
        a->sin_family = AF_INET;
        a->sin_addr = v4;
        a->sin_port = htons(port);
    } else {
        throw std::system_error(EINVAL, std::generic_category(), "RtpReflector: not an address: " + address);
    }
    const int family = ipv6_ ? AF_INET6 : AF_INET;
    udp_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // IPPROTO_RAW makes Linux take the IP header from the caller, which answer() relies on.
    // Opening it needs the raw-socket privilege, even when answers go out through the ordinary
    // socket.
    raw_ = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (udp_ < 0 || raw_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        closeAll();
        errno = error;
        fail("RtpReflector: socket");
    }
    const int on = 1;
    // Set before bind(), so that the first datagram to arrive already carries its time stamp and
    // traffic class.
    setsockopt(udp_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (ipv6_) {
        setsockopt(udp_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    } else {
        setsockopt(udp_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    }
    const socklen_t length = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(udp_, reinterpret_cast<const sockaddr*>(&local_), length) != 0) {
        const int error = errno;
        closeAll();
        errno = error;
        fail("RtpReflector: bind");
    }
    thread_ = std::thread([this] { serve(); });
}

RtpReflector::~RtpReflector() {
    // Set before the byte is written: serve() does not drain the pipe but goes back to test stop_.
    stop_ = true;
    if (wake_[1] >= 0) {
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    closeAll();
}

void RtpReflector::closeAll() {
    for (int* fd : {&udp_, &raw_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void RtpReflector::serve() {
    uint8_t buffer[65536];
    alignas(cmsghdr) char control[256];
    while (!stop_) {
        pollfd fds[2] = {{udp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN) != 0) {
            continue;
        }
        sockaddr_storage sender{};
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(udp_, &message, MSG_DONTWAIT);
        if (n < 0) {
            continue;
        }
        int64_t arrival = 0;
        uint8_t dscp = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrival = int64_t(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
            } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
                       (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
                // IPv4 delivers this value as one byte and IPv6 as an int. DSCP is the upper six
                // bits, so 0xb8 becomes 46.
                int tos = 0;
                std::memcpy(&tos, CMSG_DATA(c), c->cmsg_level == IPPROTO_IP ? 1 : sizeof(int));
                dscp = static_cast<uint8_t>((tos & 0xff) >> 2);
            }
        }
        // Without a kernel time stamp the reading time is used instead. The configured offset is
        // added afterwards, here and to the departure time, so the reflector's clock appears
        // shifted as a whole.
        if (arrival == 0) {
            arrival = wallMicros();
        }
        answer(buffer, static_cast<std::size_t>(n), sender, arrival + options_.clockOffset.count(), dscp);
    }
}

void RtpReflector::answer(const uint8_t* data, std::size_t size, const sockaddr_storage& sender, int64_t arrival,
                          uint8_t dscp) {
    const uint16_t ipId = nextIpId_;
    nextIpId_ = static_cast<uint16_t>(nextIpId_ + 1 == 0 ? 1 : nextIpId_ + 1);
    // This first echo serves only to test the probe and is thrown away, so its departure time does
    // not matter.
    const std::vector<uint8_t> payload = echo(data, size, arrival, 0, ipId, dscp);
    if (payload.empty()) {
        ++rejected_;
        return;
    }
    ++requests_;
    // Only valid probes count towards the limit, and 0 turns it off. With a limit of 2, a sender's
    // third probe still adds to requests_ but gets no answer.
    if (options_.answersPerSender > 0 && ++answered_[senderKey(sender)] > options_.answersPerSender) {
        return;
    }
    if (options_.ordinarySocket) {
        // The kernel chooses the IP identification on this path, so the reply reports 0.
        std::vector<uint8_t> rtp = echo(data, size, arrival, wallMicros() + options_.clockOffset.count(), 0, dscp);
        if (options_.wholeDatagram && rtp.size() < size) {
            rtp.resize(size, 0);
        }
        const socklen_t length = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (sendto(udp_, rtp.data(), rtp.size(), 0, reinterpret_cast<const sockaddr*>(&sender), length) ==
            static_cast<ssize_t>(rtp.size())) {
            ++echoes_;
        }
        return;
    }
    // Stamped again with the time it leaves.
    const std::vector<uint8_t> rtp = echo(data, size, arrival, wallMicros() + options_.clockOffset.count(), ipId, dscp);

    // IP and UDP headers of our own, so that the identification is ours.
    std::vector<uint8_t> packet;
    const uint16_t udpLength = static_cast<uint16_t>(8 + rtp.size());
    const uint16_t localPort = ntohs(ipv6_ ? reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&local_)->sin_port);
    const uint16_t peerPort = ntohs(ipv6_ ? reinterpret_cast<const sockaddr_in6*>(&sender)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&sender)->sin_port);
    std::vector<uint8_t> udp(8);
    put16(udp.data(), localPort);
    put16(udp.data() + 2, peerPort);
    put16(udp.data() + 4, udpLength);
    udp.insert(udp.end(), rtp.begin(), rtp.end());

    uint32_t pseudo = 0;
    sockaddr_storage to = sender;
    if (ipv6_) {
        const auto& src = reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_addr;
        const auto& dst = reinterpret_cast<const sockaddr_in6*>(&sender)->sin6_addr;
        packet.resize(40);
        packet[0] = 0x60;
        // The flow label carries the identification.
        packet[2] = static_cast<uint8_t>(ipId >> 8);
        packet[3] = static_cast<uint8_t>(ipId);
        put16(packet.data() + 4, udpLength);
        packet[6] = IPPROTO_UDP;
        packet[7] = 64;
        std::memcpy(packet.data() + 8, &src, 16);
        std::memcpy(packet.data() + 24, &dst, 16);
        // Source and destination lie next to each other in bytes 8 to 39, which is the address
        // part of the pseudo-header.
        pseudo = sum16(packet.data() + 8, 32);
        // Linux reads the port of a raw IPv6 destination as a protocol number and refuses one that
        // does not match the socket.
        reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = 0;
    } else {
        const auto& src = reinterpret_cast<const sockaddr_in*>(&local_)->sin_addr;
        const auto& dst = reinterpret_cast<const sockaddr_in*>(&sender)->sin_addr;
        packet.resize(20);
        packet[0] = 0x45;
        put16(packet.data() + 2, static_cast<uint16_t>(20 + udpLength));
        put16(packet.data() + 4, ipId);
        put16(packet.data() + 6, 0x4000); // don't fragment
        packet[8] = 64;
        packet[9] = IPPROTO_UDP;
        std::memcpy(packet.data() + 12, &src, 4);
        std::memcpy(packet.data() + 16, &dst, 4);
        // The checksum field is still zero here, as the calculation requires.
        put16(packet.data() + 10, fold(sum16(packet.data(), 20)));
        pseudo = sum16(packet.data() + 12, 8);
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = 0;
    }
    pseudo += IPPROTO_UDP + udpLength;
    uint16_t udpChecksum = fold(sum16(udp.data(), udp.size(), pseudo));
    // A UDP checksum of 0 would mean that none was computed, so 0 is sent as 0xffff, which is
    // equal in ones' complement arithmetic.
    put16(udp.data() + 6, udpChecksum == 0 ? 0xffff : udpChecksum);
    packet.insert(packet.end(), udp.begin(), udp.end());
    const socklen_t length = ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) ==
        static_cast<ssize_t>(packet.size())) {
        ++echoes_;
    }
}

} // namespace vx::test
