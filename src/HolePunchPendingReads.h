#pragma once
// The hole-punch task's table of pending socket reads. The task's helpers
// start reads on sockets of their own and register each here, one read per
// socket at a time; the task hands every completed read to complete(), which
// passes it on to the read's registrant. A completed read of a socket that
// has no read registered (one its registrant gave up) or that is gone
// meanwhile is dropped.
//
// Keyed by the socket's owner, so that a socket gone meanwhile never matches
// a new one made at the same address.
//
// Used on the task's strand only: needs no lock. The registrants are the
// task's helpers, which live as long as the table does.

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <map>
#include <memory>

namespace vx::ravlet {

namespace asio {
class ISocket;
class SocketBuffer;
} // namespace asio

class HolePunchPendingReads {
public:
    /// How a read ended: its error, and the buffer it read into; null when
    /// the read was ended before it completed (end()).
    using Handler = boost::function<void(const boost::system::error_code& error, const asio::SocketBuffer* reply)>;

    HolePunchPendingReads() = default;
    HolePunchPendingReads(const HolePunchPendingReads&) = delete;
    HolePunchPendingReads& operator=(const HolePunchPendingReads&) = delete;

    /// The next completed read of `socket` goes to `handler`; replaces a read
    /// registered for the socket before.
    void add(const std::shared_ptr<asio::ISocket>& socket, Handler handler);
    /// A completed read: its registration is taken out first (so that the
    /// handler may register the socket's next read), then its handler runs.
    /// false, and the read is dropped, for a socket with no read registered
    /// or a socket gone meanwhile (whose registration goes with it).
    bool complete(const boost::system::error_code& error, const asio::SocketBuffer& reply);
    /// Ends the read of `socket` before it completes (the engine ends a
    /// cancelled read quietly): its handler hears operation_aborted without
    /// a reply. false when the socket has no read registered.
    bool end(const std::shared_ptr<asio::ISocket>& socket);
    /// Forgets the read of `socket` without telling its registrant; false
    /// when the socket has no read registered.
    bool forget(const std::shared_ptr<asio::ISocket>& socket);
    std::size_t size() const { return reads_.size(); }

private:
    std::map<std::weak_ptr<asio::ISocket>, Handler, std::owner_less<std::weak_ptr<asio::ISocket>>> reads_;
};

} // namespace vx::ravlet
