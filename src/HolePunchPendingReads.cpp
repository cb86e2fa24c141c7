#include "HolePunchPendingReads.h"

#include "asio/SocketBuffer.h"

#include <boost/asio/error.hpp>

#include <utility>

namespace vx::ravlet {

void HolePunchPendingReads::add(const std::shared_ptr<asio::ISocket>& socket, Handler handler) {
    reads_[socket] = std::move(handler);
}

bool HolePunchPendingReads::complete(const boost::system::error_code& error, const asio::SocketBuffer& reply) {
    const auto found = reads_.find(reply.socket);
    if (found == reads_.end()) {
        return false; // a read its registrant gave up already
    }
    if (reply.socket.expired()) {
        // Nobody holds the socket any more, so nobody could end this read:
        // it goes with its socket.
        reads_.erase(found);
        return false;
    }
    const Handler handler = std::move(found->second);
    reads_.erase(found);
    handler(error, &reply);
    return true;
}

bool HolePunchPendingReads::end(const std::shared_ptr<asio::ISocket>& socket) {
    const auto found = reads_.find(socket);
    if (found == reads_.end()) {
        return false;
    }
    const Handler handler = std::move(found->second);
    reads_.erase(found);
    handler(boost::asio::error::operation_aborted, nullptr);
    return true;
}

bool HolePunchPendingReads::forget(const std::shared_ptr<asio::ISocket>& socket) { return reads_.erase(socket) != 0; }

} // namespace vx::ravlet
