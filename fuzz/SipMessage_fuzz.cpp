// Reads arbitrary bytes as a captured SIP payload and takes them through
// everything a reply or a stream goes through: start detection, framing,
// status code, parsing, matching against a probe, printing, SDP and the text
// scanners. Only SipHeader::Exception may come out of parsing. The scans of
// header values, parameters and name-addrs, and the header lines kept of a
// message's start, are checked against the regular expressions they stand
// for.
#include "net/SipHeader.h"

#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using vx::ravlet::net::Layer4Protocol;
using vx::ravlet::net::SipHeader;
namespace net = vx::ravlet::net;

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
