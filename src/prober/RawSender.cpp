/*
 * Hands one packet to the connection and turns its yes-or-no answer into a result with an error
 * number.
 */
#include "prober/RawSender.h"

#include "net/Connection.h"

namespace vx::ravlet::prober {

RawSendResult RawSender::send(net::Connection& connection, const net::PacketPtr& packet) {
    if (connection.sendPacket(packet)) {
        return RawSendResult::ok();
    }
    return RawSendResult::failed(connection.getLastError());
}

} // namespace vx::ravlet::prober
