#pragma once
// Task I/O on ordinary kernel sockets: accepting, reading into a socket
// buffer with an optional read time-out, and sending a crafted packet's
// payload. Every completion runs on the task's strand and reaches the task
// unless the task is gone or finished or the operation was cancelled; errors
// are handed to the task, never thrown.

#include "asio/Asio.h"
#include "prober/ProbeTask.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

namespace vx::ravlet::asio {
class Endpoint;
class SocketBuffer;
} // namespace vx::ravlet::asio

namespace vx::ravlet::prober {

class TaskSocketIo {
public:
    /// Read time-outs and posts run on `ioService`.
    TaskSocketIo(asio::IAsioFactoryPtr factory, asio::IIoServicePtr ioService);
    TaskSocketIo(const TaskSocketIo&) = delete;
    TaskSocketIo& operator=(const TaskSocketIo&) = delete;

    // Started by a task, from its strand.
    void startTcpAccept(const ProbeTaskPtr& task, const asio::ISocketPtr& listener);
    void startSocketTcpRead(const ProbeTaskPtr& task, const boost::posix_time::time_duration& readTimeout,
                            const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                            std::size_t size);
    void startSocketRead(const ProbeTaskPtr& task, const boost::posix_time::time_duration& readTimeout,
                         const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                         std::size_t size);
    /// Bytes of a TCP socket counted and thrown away, not copied: `handler`
    /// gets the count on the task's strand, behind the same gate as reads.
    void startSocketDiscard(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, std::size_t size,
                            asio::ReadHandler handler);
    void sendSocketPacket(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, PacketPtr packet);
    void startSocketConnect(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, const asio::Endpoint& destination,
                            asio::ConnectHandler handler);
    void startSocketHandshake(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, asio::HandshakeHandler handler);
    void startSocketSendTo(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, const asio::Endpoint& destination,
                           const void* data, std::size_t size, asio::WriteHandler handler);
    static std::shared_ptr<asio::SocketBuffer> createSocketBuffer(const std::weak_ptr<asio::ISocket>& socket,
                                                                  const asio::Endpoint& peer, std::size_t size);

    // Completions, on the task's strand.
    void handleSocketTcpAccept(const boost::system::error_code& error, const std::weak_ptr<ProbeTask>& task,
                               const std::shared_ptr<asio::ISocket>& socket);
    void handleSocketTcpRead(const boost::system::error_code& error, const std::weak_ptr<asio::IDeadlineTimer>& timer,
                             const std::weak_ptr<ProbeTask>& task, const std::shared_ptr<asio::SocketBuffer>& buffer,
                             std::size_t bytes);
    void handleSocketUdpRead(const boost::system::error_code& error, const std::weak_ptr<asio::IDeadlineTimer>& timer,
                             const std::weak_ptr<ProbeTask>& task, const std::shared_ptr<asio::SocketBuffer>& buffer,
                             std::size_t bytes);
    void executeSocketReadTimeout(const boost::system::error_code& error,
                                  const std::shared_ptr<asio::IDeadlineTimer>& timer,
                                  const std::weak_ptr<ProbeTask>& task,
                                  const std::shared_ptr<asio::SocketBuffer>& buffer);
    void handleSocketSend(const boost::system::error_code& error, const std::weak_ptr<ProbeTask>& task,
                          PacketPtr packet, std::size_t bytes);

private:
    /// Room for the read (`size` 0: the free room) and the read time-out, if any.
    std::weak_ptr<asio::IDeadlineTimer> prepareSocketRead(const ProbeTaskPtr& task,
                                                          const boost::posix_time::time_duration& readTimeout,
                                                          const std::shared_ptr<asio::SocketBuffer>& buffer,
                                                          std::size_t& size);
    /// asyncRead (exact) or asyncReadSome on a TCP socket.
    void startTcpReadOperation(const ProbeTaskPtr& task, const boost::posix_time::time_duration& readTimeout,
                               const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                               std::size_t size, bool exact);
    void deliverSocketRead(const boost::system::error_code& error, const std::weak_ptr<asio::IDeadlineTimer>& timer,
                           const std::weak_ptr<ProbeTask>& task, const std::shared_ptr<asio::SocketBuffer>& buffer,
                           std::size_t bytes, const char* traceText);

    const asio::IAsioFactoryPtr factory_;
    const asio::IIoServicePtr ioService_;
};

using TaskSocketIoPtr = std::shared_ptr<TaskSocketIo>;

} // namespace vx::ravlet::prober
