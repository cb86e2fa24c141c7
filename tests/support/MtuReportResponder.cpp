/*
 * Watches one interface through a packet socket on its own thread and answers oversized probes
 * with hand-made ICMP errors. The constructor resolves the interface, binds the socket and starts
 * the thread last. From then on run() receives packets and passes incoming ones to answer(), which
 * reads the IP header, builds the report and sends it to the link address the probe came from. The
 * count of reports sent doubles as the index of the next MTU. The destructor raises the stop flag,
 * joins the thread and only then closes the socket that thread uses.
 */
#include "support/MtuReportResponder.h"

#include "net/packet/IcmpLayer.h"
#include "net/packet/Ipv4Layer.h"
#include "net/packet/Ipv6Layer.h"
#include "net/packet/Packet.h"
#include "net/packet/RawLayer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace vx::test {

namespace pkt = ravlet::net::packet;

namespace {

// What a report quotes of the probe, as routers commonly do.
constexpr std::size_t QUOTED_BYTES = 128;
// However a test ends, the responder gives up after this long.
constexpr auto LIFETIME = std::chrono::minutes(2);

// The buffer has the IPv6 text length, which also holds the longest IPv4 text.
std::string addressText(const uint8_t* bytes, bool ipv6) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

} // namespace

MtuReportResponder::MtuReportResponder(const std::string& ifname, const boost::asio::ip::address& from, int above,
                                       std::vector<uint32_t> mtus)
    : from_(from), above_(above), mtus_(std::move(mtus)) {
    ifindex_ = static_cast<int>(if_nametoindex(ifname.c_str()));
    // Index 0 means the lookup failed; passed to bind it would match every interface.
    if (ifindex_ == 0) {
        throw std::system_error(errno, std::generic_category(), "if_nametoindex " + ifname);
    }
    // Cooked: frames come and go without their link header, which the
    // kernel writes from the address given to each send.
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket(AF_PACKET)");
    }
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ALL);
    local.sll_ifindex = ifindex_;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // close() may overwrite errno, so it is saved first. The destructor does not run when the
        // constructor throws, so the descriptor is closed here.
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "bind(AF_PACKET)");
    }
    // Started from the calling thread, so it is in the same namespace.
    thread_ = std::thread([this] { run(); });
}

MtuReportResponder::~MtuReportResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

void MtuReportResponder::run() {
    const auto end = std::chrono::steady_clock::now() + LIFETIME;
    std::vector<uint8_t> buffer(65536);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        // The 50 ms timeout makes an idle loop look at the stop flag and the deadline again, which
        // also bounds how long the destructor waits.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        sockaddr_ll peer{};
        socklen_t length = sizeof peer;
        const ssize_t n =
            recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &length);
        // The socket also sees what this host sends, its own reports included, so outgoing packets
        // are dropped. answer() copies six address bytes, hence the length check.
        if (n <= 0 || peer.sll_pkttype == PACKET_OUTGOING || peer.sll_halen != 6) {
            continue;
        }
        answer(buffer.data(), static_cast<std::size_t>(n), peer.sll_addr);
    }
}

void MtuReportResponder::answer(const uint8_t* data, std::size_t size, const uint8_t* peerMac) {
    // Forty bytes cover a whole IPv6 header, so the fixed offsets read below stay inside the data.
    if (static_cast<std::size_t>(answered_) >= mtus_.size() || size < 40) {
        return;
    }
    const bool ipv6 = from_.is_v6();
    const int version = data[0] >> 4;
    std::size_t total = 0;
    bool dontFragment = true;
    std::string source;
    if (!ipv6 && version == 4) {
        // Big-endian total length: bytes 0x05 and 0xdc give 1500.
        total = (std::size_t(data[2]) << 8) | data[3];
        dontFragment = (data[6] & 0x40) != 0;
        source = addressText(data + 12, false);
    } else if (ipv6 && version == 6) {
        // The IPv6 length field leaves out the fixed header, so 1460 there means a packet of 1500.
        // dontFragment stays true because IPv6 routers do not fragment.
        total = 40 + ((std::size_t(data[4]) << 8) | data[5]);
        source = addressText(data + 8, true);
    } else {
        return;
    }
    // The bound is exclusive: with above_ at 1400, a packet of 1400 bytes gets no report and one
    // of 1401 does.
    if (total <= static_cast<std::size_t>(above_) || !dontFragment) {
        return;
    }

    pkt::Packet report;
    if (ipv6) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp(from_.to_string());
        ip.setDestinationIp(source);
        report.push(ip);
        pkt::Icmpv6Layer icmp;
        icmp.setType(pkt::Icmpv6Layer::PACKET_TOO_BIG);
        icmp.setCode(0);
        icmp.setMtu(mtus_[static_cast<std::size_t>(answered_)]);
        report.push(icmp);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp(from_.to_string());
        ip.setDestinationIp(source);
        report.push(ip);
        pkt::Icmpv4Layer icmp;
        icmp.setType(pkt::Icmpv4Layer::DESTINATION_UNREACHABLE);
        icmp.setCode(pkt::Icmpv4Layer::FRAGMENTATION_NEEDED);
        icmp.setMtu(mtus_[static_cast<std::size_t>(answered_)]);
        report.push(icmp);
    }
    // The socket delivers no link header, so the quote starts at the probe's IP header. A
    // 1500-byte probe is cut to 128 bytes, a 60-byte one is quoted whole.
    report.push(pkt::RawLayer(std::vector<uint8_t>(data, data + std::min(size, QUOTED_BYTES))));
    report.craft();
    const std::vector<uint8_t> bytes = report.getBytes();

    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ipv6 ? ETH_P_IPV6 : ETH_P_IP);
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, peerMac, 6);
    // Only a complete send moves to the next MTU; after a failure the next probe is offered the
    // same one.
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(bytes.size())) {
        ++answered_;
    }
}

} // namespace vx::test
