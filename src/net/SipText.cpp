// Raw SIP text: start detection, stream framing, status codes, header values
// and URI parts, without building an oSIP message.

#include "net/SipText.h"

#include "net/SipHeader.h"
#include "utils/Utils.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {

namespace {

// REGISTER and CANCEL are not here, NOTIFY is: what a peer may send us first.
const std::vector<std::string> START_TOKENS = {"SIP/2.0", "NOTIFY", "OPTIONS", "INVITE", "ACK", "BYE"};
const std::size_t SHORTEST_START = 7; // "SIP/2.0"
const char* const HEADER_END = "\r\n\r\n";
// A body larger than this is not something a SIP peer of ours sends.
const int64_t MAX_BODY_LENGTH = 64 * 1024;

const boost::regex::flag_type ICASE = boost::regex::perl | boost::regex::icase;

// Makes a header name match itself only, whatever characters it holds.
std::string escapeForRegex(const std::string& literal) {
    static const std::string special = ".^$|()[]{}*+?\\/-";
    std::string escaped;
    escaped.reserve(literal.size() * 2);
    for (char c : literal) {
        if (special.find(c) != std::string::npos)
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::string search(const char* data, std::size_t length, const std::string& pattern,
                   boost::regex::flag_type flags = ICASE) {
    return regexFirstGroup(data, length, boost::regex(pattern, flags));
}

int toInt(const std::string& digits, int failure) {
    try {
        return std::stoi(digits);
    } catch (const std::logic_error&) {
        return failure;
    }
}

} // namespace

std::string regexFirstGroup(const char* data, std::size_t length, const boost::regex& re) {
    if (data == nullptr)
        return std::string();
    boost::cmatch match;
    if (!boost::regex_search(data, data + length, match, re))
        return std::string();
    for (std::size_t i = 1; i < match.size(); ++i)
        if (match[i].matched)
            return match.str(i);
    return std::string();
}

std::string sipHeaderValue(const char* data, std::size_t length, const std::string& name,
                           const std::string& shortName) {
    // Blanks, not any white space: an empty value must not run into the next line.
    const std::string value = search(data, length, "\\b" + escapeForRegex(name) + "[ \\t]*([^\r\n]+)");
    if (!value.empty() || shortName.empty())
        return value;
    return search(data, length, "\\b" + escapeForRegex(shortName) + "[ \\t]*([^\r\n]+)");
}

std::string sipHeaderParameter(const char* data, std::size_t length, const std::string& name) {
    return search(data, length, "\\b" + escapeForRegex(name) + "\\s*([^ ;>\r\n]+)");
}

std::string sipNameAddrUri(const char* data, std::size_t length) {
    return search(data, length,
                  "\"[^\";\r\n]*\" *<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?"
                  "|[^ \"<>;\r\n]+ +<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?"
                  "|<?([-A-Za-z0-9@\\._\\+:]+)>?[;\r\n]?",
                  boost::regex::extended | boost::regex::icase);
}

std::string sipUriUser(const char* data, std::size_t length) { return search(data, length, "\\bsip:([^@]+)@"); }

std::string sipUriHost(const char* data, std::size_t length) {
    return search(data, length, "\\bsip:(?:[^@]*@|)([^ :;>\r\n]+)");
}

int sipUriPort(const char* data, std::size_t length) {
    const std::string port = search(data, length, "\\bsip:[^:]+:([0-9]+)");
    return port.empty() ? -1 : toInt(port, -1);
}

bool SipHeader::mayBeSipMessage(const char* data, std::size_t length) {
    if (length < SHORTEST_START)
        return true; // too short to tell
    for (const std::string& token : START_TOKENS)
        if (utils::findBytes(data, token.size(), token) == 0)
            return true;
    return false;
}

int SipHeader::getMessageLength(const char* data, std::size_t length) {
    if (data == nullptr)
        return 0;
    const int end = utils::findBytes(data, length, HEADER_END);
    if (end < 0)
        return 0;
    const auto headerLength = static_cast<int64_t>(end) + 4;
    // Only a header line that starts with the name counts: a Content-Length
    // inside another header's value must not frame the stream.
    static const boost::regex contentLength("(?:\\A|\\n)(?:Content-Length|l)[ \\t]*:[ \\t]*([^\r\n]*)", ICASE);
    const std::string value = regexFirstGroup(data, static_cast<std::size_t>(headerLength), contentLength);
    if (value.empty())
        return 0;
    // Read like stoi (leading blanks skipped, trailing text ignored), but in
    // 64 bits so that no value can wrap.
    std::size_t pos = value.find_first_not_of(" \t");
    if (pos == std::string::npos)
        return 0;
    bool negative = false;
    if (value[pos] == '-' || value[pos] == '+')
        negative = value[pos++] == '-';
    if (pos >= value.size() || value[pos] < '0' || value[pos] > '9')
        return 0;
    int64_t body = 0;
    for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos) {
        body = body * 10 + (value[pos] - '0');
        if (body > MAX_BODY_LENGTH)
            return -1;
    }
    if (negative && body != 0)
        return -1;
    const int64_t total = headerLength + body;
    if (total > static_cast<int64_t>(length))
        return 0; // incomplete
    return static_cast<int>(total);
}

int SipHeader::parseStatusCode(const uint8_t* payload, std::size_t length) {
    static const boost::regex statusLine("\\bSIP/[0-9\\.]+\\s+([0-9]+)", ICASE);
    const std::string code = regexFirstGroup(reinterpret_cast<const char*>(payload), length, statusLine);
    return code.empty() ? 0 : toInt(code, 0);
}

int SipHeader::parseStatusCode(const packet::RawLayer& payload) {
    return parseStatusCode(payload.getPayload().data(), payload.getPayload().size());
}

} // namespace net
} // namespace ravlet
} // namespace vx
