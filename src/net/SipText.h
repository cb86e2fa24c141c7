#pragma once
// Single values out of raw SIP text, found by regular expressions (or scans
// that find exactly what their expressions find) without building an oSIP
// message. Missing values are never errors: the string
// operations give the empty text and sipUriPort gives -1.

#include <boost/regex.hpp>

#include <cstddef>
#include <string>

namespace vx {
namespace ravlet {
namespace net {

/// Text of the first capture group that took part in the first match of re.
std::string regexFirstGroup(const char* data, std::size_t length, const boost::regex& re);

/// Rest of the line after the header name (given with its colon, matched
/// without regard to case) and optional blanks; shortName is tried when name
/// gives nothing. The names are matched literally.
std::string sipHeaderValue(const char* data, std::size_t length, const std::string& name, const std::string& shortName);

/// Value after name (for example "tag=") up to a blank, ';', '>' or line end.
std::string sipHeaderParameter(const char* data, std::size_t length, const std::string& name);

/// The URI of a name-addr or addr-spec: quoted or bare display name, angle
/// brackets optional.
std::string sipNameAddrUri(const char* data, std::size_t length);

/// Parts of the first sip: URI in the text.
std::string sipUriUser(const char* data, std::size_t length);
std::string sipUriHost(const char* data, std::size_t length);
int sipUriPort(const char* data, std::size_t length);

} // namespace net
} // namespace ravlet
} // namespace vx
