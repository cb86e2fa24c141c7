// Raw SIP text: start detection, stream framing, status codes, header values
// and URI parts, without building an oSIP message.

#include "net/SipText.h"

#include "net/SipHeader.h"
#include "utils/Utils.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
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

// Character classes as Boost.Regex's \b and \s see them in the classic locale.
bool isWordChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 'a' - 'A') : c; }

// A word boundary at position p, the text's ends counting as non-word.
bool wordBoundaryAt(const unsigned char* text, std::size_t length, std::size_t p) {
    const bool before = p > 0 && isWordChar(text[p - 1]);
    const bool after = p < length && isWordChar(text[p]);
    return before != after;
}

// What the pattern \b name blank* (value+) finds with a case-insensitive
// search, name taken literally: a plain scan instead of a pattern compiled on
// every call. As the backtracking match does, the value may begin with the
// last blank when nothing after the blanks can start it.
template <class IsBlank, class IsValue>
std::string findNamedValue(const char* data, std::size_t length, const std::string& name, IsBlank isBlank,
                           IsValue isValue) {
    if (data == nullptr)
        return std::string();
    const auto* text = reinterpret_cast<const unsigned char*>(data);
    const std::size_t m = name.size();
    for (std::size_t p = 0; p + m < length; ++p) {
        if (!wordBoundaryAt(text, length, p))
            continue;
        std::size_t i = 0;
        while (i < m && lower(text[p + i]) == lower(static_cast<unsigned char>(name[i])))
            ++i;
        if (i < m)
            continue;
        const std::size_t blanksStart = p + m;
        std::size_t blanksEnd = blanksStart;
        while (blanksEnd < length && isBlank(text[blanksEnd]))
            ++blanksEnd;
        // The longest run of blanks after which a value byte follows.
        std::size_t start = blanksEnd + 1;
        for (std::size_t k = blanksEnd + 1; k-- > blanksStart;) {
            if (k < length && isValue(text[k])) {
                start = k;
                break;
            }
        }
        if (start > blanksEnd)
            continue;
        std::size_t end = start;
        while (end < length && isValue(text[end]))
            ++end;
        return std::string(data + start, end - start);
    }
    return std::string();
}

// Characters of the URI and of an unquoted display name in a name-addr. The
// URI's bracket expression [-A-Za-z0-9@\._\+:] is POSIX: its backslashes are
// characters of the set.
bool isUriChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '@' ||
           c == '\\' || c == '.' || c == '_' || c == '+' || c == ':';
}
bool isDisplayChar(unsigned char c) {
    return c != ' ' && c != '"' && c != '<' && c != '>' && c != ';' && c != '\r' && c != '\n';
}

std::size_t skipSpaces(const unsigned char* text, std::size_t length, std::size_t at) {
    while (at < length && text[at] == ' ')
        ++at;
    return at;
}

// An optional '<' at `at`, then the longest run of URI characters, which must not be empty.
bool uriAt(const unsigned char* text, std::size_t length, std::size_t at, std::string& uri) {
    if (at < length && text[at] == '<')
        ++at;
    std::size_t end = at;
    while (end < length && isUriChar(text[end]))
        ++end;
    if (end == at)
        return false;
    uri.assign(reinterpret_cast<const char*>(text) + at, end - at);
    return true;
}

// A header line (without its line end) that names Content-Length or
// Content-Type, in full or compact form, in any case: the name, blanks, a colon.
bool isContentHeader(const char* line, std::size_t length) {
    static const std::string_view NAMES[] = {"content-length", "l", "content-type", "c"};
    const auto* text = reinterpret_cast<const unsigned char*>(line);
    for (const std::string_view name : NAMES) {
        if (length <= name.size())
            continue;
        std::size_t i = 0;
        while (i < name.size() && lower(text[i]) == static_cast<unsigned char>(name[i]))
            ++i;
        if (i < name.size())
            continue;
        while (i < length && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i < length && text[i] == ':')
            return true;
    }
    return false;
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
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    const auto value = [](unsigned char c) { return c != '\r' && c != '\n'; };
    const std::string found = findNamedValue(data, length, name, blank, value);
    if (!found.empty() || shortName.empty())
        return found;
    return findNamedValue(data, length, shortName, blank, value);
}

std::string sipHeaderParameter(const char* data, std::size_t length, const std::string& name) {
    return findNamedValue(data, length, name, isSpace,
                          [](unsigned char c) { return c != ' ' && c != ';' && c != '>' && c != '\r' && c != '\n'; });
}

// The pattern of a name-addr, searched leftmost-longest as POSIX does:
//   "display" *<?(uri)>?[;\r\n]?  |  display +<?(uri)>?[;\r\n]?  |  <?(uri)>?[;\r\n]?
// Every part is a run of one character class, so at each start at most one
// way through the pattern is possible and the longest match is the one that
// has a display name. Scanned instead of matched: in POSIX mode the matcher
// tries every alternative at every start.
std::string sipNameAddrUri(const char* data, std::size_t length) {
    if (data == nullptr)
        return std::string();
    const auto* text = reinterpret_cast<const unsigned char*>(data);
    std::string uri;
    std::size_t displayRunEnd = 0; // a display name starting before this is known not to work
    for (std::size_t s = 0; s < length; ++s) {
        if (text[s] == '"') {
            std::size_t close = s + 1;
            while (close < length && text[close] != '"' && text[close] != ';' && text[close] != '\r' &&
                   text[close] != '\n')
                ++close;
            if (close < length && text[close] == '"' && uriAt(text, length, skipSpaces(text, length, close + 1), uri))
                return uri;
            continue;
        }
        if (isDisplayChar(text[s]) && s >= displayRunEnd) {
            std::size_t end = s;
            while (end < length && isDisplayChar(text[end]))
                ++end;
            if (end < length && text[end] == ' ' && uriAt(text, length, skipSpaces(text, length, end), uri))
                return uri;
            displayRunEnd = end;
        }
        if (uriAt(text, length, s, uri))
            return uri;
    }
    return std::string();
}

// Compiling a pattern costs far more than searching with it: the fixed ones are
// compiled once, on first use. A const boost::regex may be searched from
// several threads at once.
std::string sipUriUser(const char* data, std::size_t length) {
    static const boost::regex pattern("\\bsip:([^@]+)@", ICASE);
    return regexFirstGroup(data, length, pattern);
}

std::string sipUriHost(const char* data, std::size_t length) {
    static const boost::regex pattern("\\bsip:(?:[^@]*@|)([^ :;>\r\n]+)", ICASE);
    return regexFirstGroup(data, length, pattern);
}

int sipUriPort(const char* data, std::size_t length) {
    static const boost::regex pattern("\\bsip:[^:]+:([0-9]+)", ICASE);
    const std::string port = regexFirstGroup(data, length, pattern);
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

std::vector<uint8_t> SipHeader::headersOfStart(const uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0)
        return {};
    const char* text = reinterpret_cast<const char*>(data);
    // The lines up to the end of the header block, or up to the last line
    // end when the block was cut.
    const int blockEnd = utils::findBytes(text, length, HEADER_END);
    std::size_t whole = blockEnd >= 0 ? static_cast<std::size_t>(blockEnd) + 2 : length;
    while (whole >= 2 && !(text[whole - 2] == '\r' && text[whole - 1] == '\n'))
        --whole;
    if (whole < 2)
        return {};
    // Without its body the message has no content: the headers that
    // describe one would make it unreadable. One pass over the lines: a
    // fragment of many short lines costs no more per byte than any other.
    const std::string_view lines(text, whole);
    std::vector<uint8_t> headers;
    headers.reserve(whole + 2);
    for (std::size_t begin = 0; begin < whole;) {
        // The lines end with a line end: there is one from every line on.
        const std::size_t lineEnd = lines.find("\r\n", begin) + 2;
        if (begin == 0 || !isContentHeader(text + begin, lineEnd - 2 - begin))
            headers.insert(headers.end(), data + begin, data + lineEnd);
        begin = lineEnd;
    }
    headers.push_back('\r');
    headers.push_back('\n');
    return headers;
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
