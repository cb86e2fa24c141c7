/*
 * Wraps a single setsockopt call and hands its outcome back as a return value instead of leaving
 * errno to the caller.
 */
#include "utils/SocketDevice.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vx {
namespace ravlet {
namespace utils {

int bindSocketToDevice(int fd, const std::string& name) {
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    if (name.size() >= sizeof request.ifr_name) {
        return ENAMETOOLONG;
    }
    // The length check leaves at least one zeroed byte behind the name, which terminates it.
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof request) != 0) {
        return errno;
    }
    return 0;
}

} // namespace utils
} // namespace ravlet
} // namespace vx
