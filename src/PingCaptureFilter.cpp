#include "PingCaptureFilter.h"

#include "net/Connection.h"

#include <boost/asio/ip/address.hpp>

#include <stdexcept>

namespace vx::ravlet {

namespace {

using prober::ProbeMode;

// Capture filters. TCP and UDP: %1% source address, %2% source port, %3%
// destination address, %4% destination port; ICMP: %1% source, %2%
// destination address.
const char* const SACK_V4 = "(ip src %3% and ip dst %1% and icmp) or (ip src %3% and tcp src port %4% and ip dst %1% "
                            "and tcp dst port %2%)";
const char* const SACK_V6 = "(ip6 src %3% and ip6 dst %1% and icmp6) or (ip6 src %3% and tcp src port %4% and ip6 "
                            "dst %1% and tcp dst port %2%)";
// Any local port: each SYN probe leaves from a port of its own.
const char* const SYN_V4 = "(ip src %3% and ip dst %1% and icmp) or (ip src %3% and tcp src port %4% and ip dst %1%)";
const char* const SYN_V6 =
    "(ip6 src %3% and ip6 dst %1% and icmp6) or (ip6 src %3% and tcp src port %4% and ip6 dst %1%)";
// An IPv4 echo reply's first fragment passes as ICMP; an IPv6 one carries a
// Fragment header (offset 0) in front of its ICMPv6 header.
const char* const ICMP_V4 = "(ip src %2% and ip dst %1% and icmp)";
const char* const ICMP_V6 = "(ip6 src %2% and ip6 dst %1% and icmp6) or (ip6 src %2% and ip6 dst %1% and ip6[6] == "
                            "44 and ip6[40] == 0x3a and (ip6[42:2] & 0xFFF8) == 0)";
// The datagrams of the target to the probes' source ports, and ICMP errors
// that quote a whole IP header and a UDP header from one of those ports. An
// IPv4 datagram's first fragment passes as UDP (it has the header); an IPv6
// one carries a Fragment header first, which the last part of the IPv6
// filter lets through when its offset is 0. With one port:
//   IPv4: "(ip src <target> and udp src port <target port> and ip dst <source>
//         and udp dst port <port>) or ((icmp and ip[2:2] >= 37 and icmp[8] &
//         0xF0 == 0x40) and (icmp[17] == 0x11 and icmp[(8+(icmp[8]&0x0F)*4):2]
//         == <port>))"
//   IPv6: "(ip6 src <target> and udp src port <target port> and ip6 dst
//         <source> and udp dst port <port>) or ((icmp6 and ip6[6] == 0x3A and
//         ip6[4:2] >= 12 and (ip6[40 + 8] & 0xF0) == 0x60) and ip6[40 + 8 + 6]
//         == 0x11 and ip6[(40 + 8 + 40):2] == <port>) or (ip6 src <target> and
//         ip6 dst <source> and ip6[6] == 44 and ip6[40] == 0x11 and
//         (ip6[42:2] & 0xFFF8) == 0 and ip6[48:2] == <target port> and
//         ip6[50:2] == <port>)"
// With several ports each "<port>" test becomes a test for any of them.
std::string udpFilter(bool ipv6, const std::string& source, const std::vector<uint16_t>& ports,
                      const std::string& target, uint16_t targetPort) {
    const auto anyPort = [&ports](const std::string& field) {
        std::string test = ports.size() > 1 ? "(" : "";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            test += (i == 0 ? "" : " or ") + field + " == " + std::to_string(ports[i]);
        }
        return test + (ports.size() > 1 ? ")" : "");
    };
    std::string toPorts = "udp dst port";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        toPorts += (i == 0 ? " " : " or ") + std::to_string(ports[i]);
    }
    if (ports.size() > 1) {
        toPorts = "(" + toPorts + ")";
    }
    const std::string ip = ipv6 ? "ip6" : "ip";
    std::string filter = "(" + ip + " src " + target + " and udp src port " + std::to_string(targetPort) + " and " +
                         ip + " dst " + source + " and " + toPorts + ") or (";
    if (!ipv6) {
        return filter + "(icmp and ip[2:2] >= 37 and icmp[8] & 0xF0 == 0x40) and (icmp[17] == 0x11 and " +
               anyPort("icmp[(8+(icmp[8]&0x0F)*4):2]") + "))";
    }
    return filter + "(icmp6 and ip6[6] == 0x3A and ip6[4:2] >= 12 and (ip6[40 + 8] & 0xF0) == 0x60) and " +
           "ip6[40 + 8 + 6] == 0x11 and " + anyPort("ip6[(40 + 8 + 40):2]") + ") or (ip6 src " + target +
           " and ip6 dst " + source + " and ip6[6] == 44 and ip6[40] == 0x11 and (ip6[42:2] & 0xFFF8) == 0 and " +
           "ip6[48:2] == " + std::to_string(targetPort) + " and " + anyPort("ip6[50:2]") + ")";
}

// An address as a filter expression takes it: without an IPv6 zone.
std::string filterAddress(const boost::asio::ip::address& address) {
    if (!address.is_v6()) {
        return address.to_string();
    }
    boost::asio::ip::address_v6 unscoped = address.to_v6();
    unscoped.scope_id(0);
    return unscoped.to_string();
}

} // namespace

std::string PingCaptureFilter::text(const net::Connection& connection, ProbeMode mode,
                                    const std::vector<uint16_t>& udpPorts) {
    const bool v6 = connection.layer3_.destinationAddress.is_v6();
    net::Connection::CaptureFilterFormats formats;
    switch (mode) {
    case prober::TCP_SACK:
    case prober::TCP_ONEWAY:
        formats.tcp = v6 ? SACK_V6 : SACK_V4;
        break;
    case prober::TCP_SYN:
        formats.tcp = v6 ? SYN_V6 : SYN_V4;
        break;
    case prober::ICMP:
        formats.icmp = v6 ? ICMP_V6 : ICMP_V4;
        break;
    case prober::RTP:
    case prober::SIP: {
        if (connection.udp() == nullptr) {
            return std::string();
        }
        const std::vector<uint16_t> ports =
            udpPorts.empty() ? std::vector<uint16_t>{connection.getSourcePort()} : udpPorts;
        return udpFilter(v6, filterAddress(connection.layer3_.sourceAddress), ports,
                         filterAddress(connection.layer3_.destinationAddress), connection.getDestinationPort());
    }
    default:
        throw std::runtime_error("unsupported " + prober::probeModeName(mode) + " mode");
    }
    return connection.formatCaptureFilter(formats);
}

} // namespace vx::ravlet
