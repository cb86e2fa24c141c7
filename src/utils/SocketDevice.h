#pragma once
// Binding a socket to a network device by name: one rule for the raw probe
// sockets and the ordinary TCP and UDP sockets.

#include <string>

namespace vx {
namespace ravlet {
namespace utils {

/// Binds the socket `fd` to the network device `name` (SO_BINDTODEVICE, an
/// interface request record of 40 bytes, zero-filled, with the name in its
/// name field); an empty name undoes a binding. Returns 0, or the errno value
/// of the failure. A name of IFNAMSIZ (16) characters or more fails with
/// ENAMETOOLONG before the system call: the kernel would read only its first
/// 15 characters and bind to whichever device has that shorter name.
int bindSocketToDevice(int fd, const std::string& name);

} // namespace utils
} // namespace ravlet
} // namespace vx
