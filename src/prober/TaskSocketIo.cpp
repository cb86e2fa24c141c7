/*
 * Starts asynchronous socket operations for tasks and brings their completions back to the task on
 * its strand. The completions of accepts, reads, discards and packet sends hold the task weakly
 * and pass through liveTask, which drops those of a task that is gone or finished and those that
 * were cancelled. A read may have a timer racing it: the read's completion cancels the timer,
 * while a time-out is told to the task and leaves the read alone. Connects, handshakes and plain
 * datagram sends hand the task's own handler to the socket. Several handlers capture this object
 * bare, so it must outlive them.
 */
#include "prober/TaskSocketIo.h"
#include "prober/TaskEngineAccess.h"

#include "asio/SocketBuffer.h"
#include "net/PacketAccess.h"
#include "utils/Logging.h"
#include "utils/Utils.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

namespace {

// The task, when it still wants socket completions.
ProbeTaskPtr liveTask(const boost::system::error_code& error, const std::weak_ptr<ProbeTask>& weakTask) {
    // The strong pointer returned keeps the task alive while the caller uses it. Errors other than
    // operation_aborted pass, so the task hears of them itself.
    ProbeTaskPtr task = weakTask.lock();
    if (!task || task->isFinished()) {
        return nullptr;
    }
    // Cancelled operations, such as a read timer stopped by its own read, end here without a word
    // to the task.
    if (error == boost::asio::error::operation_aborted) {
        return nullptr;
    }
    return task;
}

bool traceSocketIo(const ProbeTaskPtr& task) {
    return utils::isVerbose() && task->getLogger().logger->isTraceEnabled();
}

} // namespace

TaskSocketIo::TaskSocketIo(asio::IAsioFactoryPtr factory, asio::IIoServicePtr ioService)
    : factory_(std::move(factory)), ioService_(std::move(ioService)) {}

void TaskSocketIo::startTcpAccept(const ProbeTaskPtr& task, const asio::ISocketPtr& listener) {
    const std::weak_ptr<ProbeTask> weakTask = task;
    // The lambda holds the task weakly, so a listener to which nobody connects does not keep the
    // task alive.
    listener->asyncAccept(TaskEngineAccess::strand(*task)->wrapAcceptHandler(
        [this, weakTask](std::shared_ptr<asio::ISocket> socket, const boost::system::error_code& error) {
            handleSocketTcpAccept(error, weakTask, socket);
        }));
}

void TaskSocketIo::handleSocketTcpAccept(const boost::system::error_code& error,
                                         const std::weak_ptr<ProbeTask>& weakTask,
                                         const std::shared_ptr<asio::ISocket>& socket) {
    const ProbeTaskPtr task = liveTask(error, weakTask);
    if (!task) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*task, "accept");
    if (!error && traceSocketIo(task)) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "TCP Connection accepted");
    }
    task->handleSocketTcpAccept(error, socket);
}

std::weak_ptr<asio::IDeadlineTimer> TaskSocketIo::prepareSocketRead(const ProbeTaskPtr& task,
                                                                    const time_duration& readTimeout,
                                                                    const std::shared_ptr<asio::SocketBuffer>& buffer,
                                                                    std::size_t& size) {
    // A given size makes room for that many bytes; 0 asks for the room that is left and writes it
    // back to the caller: a capacity of 2048 with a size() of 48 gives 2000.
    if (size != 0) {
        buffer->resizeIfNeeded(size);
    } else {
        size = buffer->capacity() - buffer->size();
    }
    // not_a_date_time means no time-out: the empty pointer later locks to null and nothing is
    // cancelled.
    if (readTimeout.is_not_a_date_time()) {
        return std::weak_ptr<asio::IDeadlineTimer>();
    }
    const auto timer = factory_->createDeadlineTimer(ioService_);
    time_duration wait = readTimeout;
    timer->expiresFromNow(wait);
    const std::weak_ptr<ProbeTask> weakTask = task;
    // The wait handler holds the timer itself, which keeps it alive until the wait ends. The
    // caller gets only a weak pointer, so a read that completes after that finds nothing to
    // cancel.
    timer->asyncWait(TaskEngineAccess::strand(*task)->wrapWaitHandler(
        [this, timer, weakTask, buffer](const boost::system::error_code& error) {
            executeSocketReadTimeout(error, timer, weakTask, buffer);
        }));
    return timer;
}

void TaskSocketIo::startSocketTcpRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                      const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                                      std::size_t size) {
    startTcpReadOperation(task, readTimeout, socket, buffer, size, true);
}

void TaskSocketIo::startSocketRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                   const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                                   std::size_t size) {
    if (socket->isTcp()) {
        startTcpReadOperation(task, readTimeout, socket, buffer, size, false);
        return;
    }
    const std::weak_ptr<asio::IDeadlineTimer> timer = prepareSocketRead(task, readTimeout, buffer, size);
    const std::weak_ptr<ProbeTask> weakTask = task;
    // The sender's address goes into the buffer's endpoint, where handleSocketUdpRead looks for
    // it. writePtr() is asked for only now, since prepareSocketRead may have resized the buffer.
    socket->asyncReceiveFrom(
        buffer->getEndpoint(), buffer->writePtr(), size,
        TaskEngineAccess::strand(*task)->wrapReadHandler(
            [this, timer, weakTask, buffer](const boost::system::error_code& error, std::size_t bytes) {
                handleSocketUdpRead(error, timer, weakTask, buffer, bytes);
            }));
}

void TaskSocketIo::startTcpReadOperation(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                         const asio::ISocketPtr& socket,
                                         const std::shared_ptr<asio::SocketBuffer>& buffer, std::size_t size,
                                         bool exact) {
    const std::weak_ptr<asio::IDeadlineTimer> timer = prepareSocketRead(task, readTimeout, buffer, size);
    const std::weak_ptr<ProbeTask> weakTask = task;
    // A throw in here leads to the catch below, which calls the completion on the caller's stack:
    // the task's handleSocketRead can then run before this method returns, so the caller must be
    // on the strand.
    try {
        buffer->setEndpoint(socket->getTcpRemoteEndpoint());
        asio::ReadHandler handler = TaskEngineAccess::strand(*task)->wrapReadHandler(
            [this, timer, weakTask, buffer](const boost::system::error_code& error, std::size_t bytes) {
                handleSocketTcpRead(error, timer, weakTask, buffer, bytes);
            });
        // An exact read completes once size bytes are in or on an error; the other completes with
        // whatever has arrived.
        if (exact) {
            socket->asyncRead(buffer->writePtr(), size, handler);
        } else {
            socket->asyncReadSome(buffer->writePtr(), size, handler);
        }
    } catch (const boost::system::system_error& e) {
        // The peer address cannot be read (the socket is not connected any
        // more): the read reports that at once.
        handleSocketTcpRead(e.code(), timer, weakTask, buffer, 0);
    }
}

void TaskSocketIo::handleSocketTcpRead(const boost::system::error_code& error,
                                       const std::weak_ptr<asio::IDeadlineTimer>& timer,
                                       const std::weak_ptr<ProbeTask>& weakTask,
                                       const std::shared_ptr<asio::SocketBuffer>& buffer, std::size_t bytes) {
    deliverSocketRead(error, timer, weakTask, buffer, bytes, "Received packet (TCP socket):");
}

void TaskSocketIo::handleSocketUdpRead(const boost::system::error_code& error,
                                       const std::weak_ptr<asio::IDeadlineTimer>& timer,
                                       const std::weak_ptr<ProbeTask>& weakTask,
                                       const std::shared_ptr<asio::SocketBuffer>& buffer, std::size_t bytes) {
    // An IPv4 sender seen through an IPv6 socket reads as its IPv4 address.
    const asio::Endpoint& peer = buffer->getEndpoint();
    std::string address = peer.getAddress();
    if (utils::stripV4MappedPrefix(address)) {
        buffer->setEndpoint(asio::Endpoint(address, peer.getPort(), 1, peer.getProtocol()));
    }
    deliverSocketRead(error, timer, weakTask, buffer, bytes, "Received packet (UDP socket):");
}

void TaskSocketIo::deliverSocketRead(const boost::system::error_code& error,
                                     const std::weak_ptr<asio::IDeadlineTimer>& timer,
                                     const std::weak_ptr<ProbeTask>& weakTask,
                                     const std::shared_ptr<asio::SocketBuffer>& buffer, std::size_t bytes,
                                     const char* traceText) {
    // Cancelled before the task is looked at, so that the timer does not run on for a task that is
    // gone.
    if (const auto pending = timer.lock()) {
        pending->cancel();
    }
    const ProbeTaskPtr task = liveTask(error, weakTask);
    if (!task) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*task, "socket read");
    // A failed read leaves writePos where it was, even if bytes came with the error. With a
    // capacity of 1500 and writePos at 1400, a claim of 200 bytes moves it by 100 only.
    if (bytes > 0 && !error) {
        // Never past the storage, whatever the socket claims.
        buffer->writePos += std::min(bytes, buffer->capacity() - buffer->writePos);
        if (traceSocketIo(task)) {
            const auto& log = task->getLogger();
            LOG4CXX_TRACE(log.logger, log.prefix << traceText);
            asio::logSocketBuffer(log.logger, *buffer, log4cxx::Level::getTrace());
        }
    }
    // Reached for errors and for zero bytes too, so the task must look at the error before it
    // takes the buffer for new data.
    task->handleSocketRead(error, buffer);
}

void TaskSocketIo::startSocketDiscard(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, std::size_t size,
                                      asio::ReadHandler handler) {
    const std::weak_ptr<ProbeTask> weakTask = task;
    // This lambda holds the caller's handler but not this object. The handler is not called at all
    // once the task is finished or the operation is cancelled, so nothing that must happen may
    // depend on it.
    socket->asyncDiscardSome(
        size, TaskEngineAccess::strand(*task)->wrapReadHandler(
                  [weakTask, handler = std::move(handler)](const boost::system::error_code& error, std::size_t bytes) {
                      const ProbeTaskPtr live = liveTask(error, weakTask);
                      if (!live) {
                          return;
                      }
                      TaskEngineAccess::checkOnStrand(*live, "socket discard");
                      handler(error, bytes);
                  }));
}

void TaskSocketIo::executeSocketReadTimeout(const boost::system::error_code& error,
                                            const std::shared_ptr<asio::IDeadlineTimer>& timer,
                                            const std::weak_ptr<ProbeTask>& weakTask,
                                            const std::shared_ptr<asio::SocketBuffer>& buffer) {
    (void)timer;
    const ProbeTaskPtr task = liveTask(error, weakTask);
    if (!task) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*task, "socket read time-out");
    // The read is not cancelled here and may still hold this buffer.
    task->handleSocketReadTimeout(buffer);
}

void TaskSocketIo::sendSocketPacket(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, PacketPtr packet) {
    const std::weak_ptr<ProbeTask> weakTask = task;
    asio::WriteHandler handler = TaskEngineAccess::strand(*task)->wrapWriteHandler(
        [this, weakTask, packet](const boost::system::error_code& error, std::size_t bytes) {
            handleSocketSend(error, weakTask, packet, bytes);
        });
    asio::Endpoint destination;
    const auto payload = packet ? net::getSocketPayload(*packet, socket->isIpv4(), destination) : nullptr;
    // A null packet gives a null payload and fails here as well. The failure is posted, not
    // called, so the task is not entered from inside its own send; the callback holds the task
    // strongly until it has run.
    if (!payload || !socket->sendPacket(payload, destination, handler)) {
        // Neither TCP nor UDP: nothing this socket can carry.
        ioService_->post(TaskEngineAccess::strand(*task)->wrapCallback([task, packet] {
            TaskEngineAccess::checkOnStrand(*task, "socket send");
            task->handleSocketSend(boost::system::error_code(EIO, boost::system::system_category()), packet);
        }));
    }
}

// The task's own completion handlers, run on its strand as they are.
void TaskSocketIo::startSocketConnect(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                      const asio::Endpoint& destination, asio::ConnectHandler handler) {
    // There is no liveTask on this path: the handler also gets cancellations and can run after the
    // task has finished, so it has to check for both itself.
    socket->asyncConnect(destination, TaskEngineAccess::strand(*task)->wrapConnectHandler(
                                          TaskEngineAccess::checkedOnStrand(task, "connect", std::move(handler))));
}

void TaskSocketIo::startSocketHandshake(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                        asio::HandshakeHandler handler) {
    // As with the connect, every outcome reaches the task's handler, cancellation too.
    socket->asyncHandshake(TaskEngineAccess::strand(*task)->wrapHandshakeHandler(
        TaskEngineAccess::checkedOnStrand(task, "handshake", std::move(handler))));
}

void TaskSocketIo::startSocketSendTo(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                     const asio::Endpoint& destination, const void* data, std::size_t size,
                                     asio::WriteHandler handler) {
    // Nothing here holds on to data: only the pointer goes to the socket, so the caller keeps the
    // bytes valid until the handler runs.
    socket->asyncSendToUdp(destination, data, size,
                           TaskEngineAccess::strand(*task)->wrapWriteHandler(
                               TaskEngineAccess::checkedOnStrand(task, "datagram sent", std::move(handler))));
}

void TaskSocketIo::handleSocketSend(const boost::system::error_code& error, const std::weak_ptr<ProbeTask>& weakTask,
                                    PacketPtr packet, std::size_t bytes) {
    (void)bytes;
    const ProbeTaskPtr task = liveTask(error, weakTask);
    if (!task) {
        return;
    }
    TaskEngineAccess::checkOnStrand(*task, "socket send");
    if (!error && traceSocketIo(task)) {
        const auto& log = task->getLogger();
        LOG4CXX_TRACE(log.logger, log.prefix << "Sent packet (regular socket):");
        net::logPacket(log.logger, packet, log4cxx::Level::getTrace());
    }
    // Success and failure both end here with the packet in hand, so that the task can match the
    // result to what it sent.
    task->handleSocketSend(error, packet);
}

std::shared_ptr<asio::SocketBuffer> TaskSocketIo::createSocketBuffer(const std::weak_ptr<asio::ISocket>& socket,
                                                                     const asio::Endpoint& peer, std::size_t size) {
    // Shared, because a pending read and its time-out each hold the buffer and either may be the
    // last to let go.
    return std::make_shared<asio::SocketBuffer>(socket, peer, size);
}

} // namespace vx::ravlet::prober
