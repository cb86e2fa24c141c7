// Reads arbitrary bytes as a captured SIP payload and takes them through
// everything a reply or a stream goes through: start detection, framing,
// status code, parsing, matching against a probe, printing, SDP and the text
// scanners. Only SipHeader::Exception may come out of parsing. The scans of
// header values, parameters and name-addrs, and the header lines kept of a
// message's start, are checked against the regular expressions they stand
// for.
//
// The bytes are also the start of a SIP server's answer that came in pieces:
// the UDP payload of the first fragment of a longer datagram, IPv4 and IPv6
// (behind a Fragment header), read as the reply matching of a SIP connection
// reads it. What the tasks match against their probe must be the header
// lines kept of the bytes, with the transport header and addresses as they
// came, the same for both families; it is then matched against a probe that
// the seed answer answers and its status code read, as the ping and
// path-trace tasks do.
#include "SipProbe.h"

#include "net/FragmentedReply.h"
#include "net/SipHeader.h"
#include "net/packet/ByteWriter.h"
#include "net/packet/Packet.h"

#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::SipHeader;
namespace net = vx::ravlet::net;
namespace pkt = vx::ravlet::net::packet;

namespace {

using vx::fuzz::SIP_PROBE;

// Bytes of the answer's datagram that never come here: its UDP length
// counts them, as the sender's did.
constexpr std::size_t REST = 1500;

// The IP and UDP headers of an answer from 198.18.0.2:5060 (2001:db8::2) to
// the probe's source, the IPv6 one with a Fragment header (UDP next, offset
// 0 with more to follow); crafted once, the payloads go behind them.
std::vector<uint8_t> craftAnswerHeaders(bool ipv6) {
    pkt::Packet datagram;
    if (ipv6) {
        pkt::Ipv6Layer ip;
        ip.setSourceIp("2001:db8::2");
        ip.setDestinationIp("2001:db8::1");
        datagram.push(ip);
    } else {
        pkt::Ipv4Layer ip;
        ip.setSourceIp("198.18.0.2");
        ip.setDestinationIp("198.18.0.1");
        ip.setIdentification(0x2345);
        ip.setFlags(pkt::Ipv4Layer::MORE_FRAGMENTS);
        datagram.push(ip);
    }
    pkt::UdpLayer udp;
    udp.setSourcePort(5060);
    udp.setDestinationPort(5060);
    datagram.push(udp);
    datagram.craft();
    std::vector<uint8_t> bytes = datagram.getBytes();
    if (ipv6) {
        const uint8_t fragment[8] = {17, 0, 0, 1, 0, 0, 0x23, 0x45};
        bytes.insert(bytes.begin() + pkt::Ipv6Layer::HEADER_SIZE, fragment, fragment + sizeof fragment);
        bytes[6] = pkt::Ipv6Layer::FRAGMENT;
    }
    return bytes;
}

void writeU16(std::vector<uint8_t>& bytes, std::size_t at, std::size_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

// The payload as the first fragment of an answer of `ipv6`'s family, as it
// came (`bytes`) and as a capture dissects it. The UDP checksum, of a
// datagram that never comes whole, stays as crafted.
pkt::PacketPtr firstFragment(bool ipv6, const uint8_t* data, std::size_t size, std::vector<uint8_t>& bytes) {
    static const std::vector<uint8_t> headers[2] = {craftAnswerHeaders(false), craftAnswerHeaders(true)};
    const std::vector<uint8_t>& header = headers[ipv6 ? 1 : 0];
    bytes.assign(header.begin(), header.end());
    bytes.insert(bytes.end(), data, data + size);
    const std::size_t udpLength = header.size() - pkt::UdpLayer::HEADER_SIZE + 4;
    writeU16(bytes, udpLength, pkt::UdpLayer::HEADER_SIZE + size + REST);
    if (ipv6) {
        writeU16(bytes, 4, bytes.size() - pkt::Ipv6Layer::HEADER_SIZE); // payload length
    } else {
        // Total length, then the header checksum over the header with none.
        writeU16(bytes, 2, bytes.size());
        writeU16(bytes, 10, 0);
        writeU16(bytes, 10, pkt::checksumFinish(pkt::checksumAdd(0, bytes.data(), pkt::Ipv4Layer::MIN_HEADER_SIZE)));
    }
    return pkt::dissectIp(bytes.data(), bytes.size());
}

// What the reply matching of a SIP connection makes of the payload as the
// first fragment of `ipv6`'s family: the header lines kept of it, as
// `headers`; traps on anything else.
std::vector<uint8_t> matchedPayload(bool ipv6, const uint8_t* data, std::size_t size,
                                    const std::vector<uint8_t>& headers) {
    std::vector<uint8_t> capturedBytes;
    const pkt::PacketPtr captured = firstFragment(ipv6, data, size, capturedBytes);
    if (!net::isFirstFragment(*captured))
        __builtin_trap();
    const pkt::PacketPtr reply = net::replyForMatching(captured, net::Layer5Protocol::SIP);
    if (captured->getBytes() != capturedBytes)
        __builtin_trap(); // what was captured is changed, or reads back otherwise
    const auto* ip = reply->getIpLayer();
    const auto* udp = reply->getLayer<pkt::UdpLayer>();
    if (ip == nullptr || ip->getVersion() != (ipv6 ? 6 : 4) ||
        ip->getSourceIp() != (ipv6 ? "2001:db8::2" : "198.18.0.2") || udp == nullptr || udp->getSourcePort() != 5060 ||
        udp->getDestinationPort() != 5060)
        __builtin_trap(); // the answer lost its addresses or ports
    const auto* raw = reply->getLayer<pkt::RawLayer>();
    std::vector<uint8_t> payload = raw != nullptr ? raw->getPayload() : std::vector<uint8_t>();
    // The header lines kept of the start, its first line as it came, ended
    // by a blank line: at most that line end longer than the start.
    if (payload != headers || payload.size() > size + 2)
        __builtin_trap();
    if (!payload.empty()) {
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        const std::size_t firstLine = text.find("\r\n") + 2;
        if (firstLine > size || std::memcmp(payload.data(), data, firstLine) != 0 || payload.size() < 4 ||
            text.substr(payload.size() - 4) != "\r\n\r\n")
            __builtin_trap();
    }
    return payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string probeText = [] {
        SipHeader probe = SipHeader::createOptionsRequest("198.18.0.1", 5060, Layer4Protocol::UDP,
                                                          "sip:alice@198.18.0.1", "sip:bob@198.18.0.2", 0);
        probe.incrementCSeq();
        return probe.toString();
    }();
    static const SipHeader sent(reinterpret_cast<const uint8_t*>(probeText.data()), probeText.size(), "", 0,
                                Layer4Protocol::UDP);

    const char* text = reinterpret_cast<const char*>(data);
    (void)SipHeader::mayBeSipMessage(text, size);
    const int length = SipHeader::getMessageLength(text, size);
    if (length > static_cast<int>(size))
        __builtin_trap();
    (void)SipHeader::parseStatusCode(data, size);
    static const boost::regex::flag_type icase = boost::regex::perl | boost::regex::icase;
    static const boost::regex contentLength("\\bContent\\-Length:[ \\t]*([^\r\n]+)", icase);
    static const boost::regex compactLength("\\bl:[ \\t]*([^\r\n]+)", icase);
    static const boost::regex tag("\\btag=\\s*([^ ;>\r\n]+)", icase);
    std::string expected = net::regexFirstGroup(text, size, contentLength);
    if (expected.empty())
        expected = net::regexFirstGroup(text, size, compactLength);
    if (net::sipHeaderValue(text, size, "Content-Length:", "l:") != expected)
        __builtin_trap();
    if (net::sipHeaderParameter(text, size, "tag=") != net::regexFirstGroup(text, size, tag))
        __builtin_trap();
    static const boost::regex nameAddr("\"[^\";\r\n]*\" *<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?"
                                       "|[^ \"<>;\r\n]+ +<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?"
                                       "|<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?",
                                       boost::regex::extended | boost::regex::icase);
    const std::string uri = net::sipNameAddrUri(text, size);
    // The POSIX matcher costs more than everything else here together: the
    // scan is checked against it on short inputs only.
    try {
        if (size <= 64 && uri != net::regexFirstGroup(text, size, nameAddr))
            __builtin_trap();
    } catch (const std::runtime_error&) {
        // The matcher gave up on an input too complex for it; the scan has no such limit.
    }
    // The header lines of a message's start: its whole lines up to the
    // header block's end, split at CRLF, less the content headers after the
    // first line. Matching every line costs far more than the scan: the
    // scan is checked on inputs of up to 1 KiB, and runs on all.
    const std::vector<uint8_t> headers = SipHeader::headersOfStart(data, size);
    if (size <= 1024) {
        static const boost::regex contentHeader("(?:Content-Length|l|Content-Type|c)[ \t]*:.*", icase);
        const std::string_view all(text, size);
        const std::size_t blockEnd = all.find("\r\n\r\n");
        const std::size_t lastEnd =
            all.substr(0, blockEnd == std::string_view::npos ? size : blockEnd + 2).rfind("\r\n");
        std::string expectedHeaders;
        if (lastEnd != std::string_view::npos) {
            for (std::size_t begin = 0; begin < lastEnd + 2;) {
                const std::size_t end = all.find("\r\n", begin);
                if (begin == 0 || !boost::regex_match(text + begin, text + end, contentHeader))
                    expectedHeaders.append(all.substr(begin, end + 2 - begin));
                begin = end + 2;
            }
            expectedHeaders += "\r\n";
        }
        if (std::string(headers.begin(), headers.end()) != expectedHeaders)
            __builtin_trap();
    }
    // An answer's start that came as the first fragment of a datagram (one
    // that fits a datagram), read as a SIP connection's reply matching reads
    // it, then matched and its status read as the tasks do.
    if (size <= 60000) {
        static const SipHeader answered(reinterpret_cast<const uint8_t*>(SIP_PROBE), sizeof SIP_PROBE - 1, "", 0,
                                        Layer4Protocol::UDP);
        // Both families give the header lines kept (checked there): matched once.
        (void)matchedPayload(false, data, size, headers);
        const std::vector<uint8_t> payload = matchedPayload(true, data, size, headers);
        (void)SipHeader::parseStatusCode(payload.data(), payload.size());
        try {
            (void)answered.matchesResponse(payload.data(), payload.size());
        } catch (const SipHeader::Exception&) {
        }
    }
    (void)net::sipUriUser(text, size);
    (void)net::sipUriHost(text, size);
    (void)net::sipUriPort(text, size);
    try {
        (void)sent.matchesResponse(data, size);
        const SipHeader parsed(data, size, "", 0, Layer4Protocol::UDP);
        std::ostringstream out;
        parsed.print(out);
        (void)parsed.getContacts();
        int64_t first = 0, second = 0;
        uint32_t third = 0;
        (void)parsed.getUserAgentIds(first, second, third);
        std::string address;
        int port = 0;
        (void)parsed.getSdpConnection(address, port);
    } catch (const SipHeader::Exception&) {
    }
    return 0;
}
