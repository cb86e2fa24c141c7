#pragma once
// The raw sockets of one probe connection, opened in the kernel.

#include "net/IRawSockets.h"
#include "net/packet/Packet.h"

#include <boost/asio/ip/address.hpp>

namespace vx {
namespace ravlet {
namespace net {

/// The kernel's raw sockets: IPPROTO_RAW sockets, non-blocking and
/// close-on-exec, with path-MTU discovery in probe mode and address reuse.
class RawSockets final : public IRawSockets {
public:
    RawSockets() = default;
    /// Closes what is still open.
    ~RawSockets() override;
    RawSockets(const RawSockets&) = delete;
    RawSockets& operator=(const RawSockets&) = delete;

    bool open(const boost::asio::ip::address& destination, const Binding& binding) override;
    bool close() override;
    bool isOpen() const override { return socket4_ >= 0 || socket6_ >= 0; }
    int getLastError() const override { return lastError_; }
    bool send(const packet::Packet& packet, const boost::asio::ip::address& destination) override;

private:
    int openSocket(int family, int level, int option, int value, const Binding& binding);
    bool closeSocket(int& fd);

    int socket4_ = -1;
    int socket6_ = -1;
    int lastError_ = 0;
};

} // namespace net
} // namespace ravlet
} // namespace vx
