#include "asio/Strand.h"

#include "vx/model/natecho/Connector.h"

#include <boost/optional.hpp>

#include <utility>

namespace vx::ravlet::asio {

namespace {

template <typename Handler> Handler wrapIn(boost::asio::io_service::strand& strand, const Handler& handler) {
    return Handler(strand.wrap(handler));
}

} // namespace

Strand::Strand(LoopContextPtr loop) : loop_(std::move(loop)), strand_(loop_->get()) {}

WaitHandler Strand::wrapWaitHandler(const WaitHandler& handler) { return wrapIn(strand_, handler); }

ReadHandler Strand::wrapReadHandler(const ReadHandler& handler) { return wrapIn(strand_, handler); }

WriteHandler Strand::wrapWriteHandler(const WriteHandler& handler) { return wrapIn(strand_, handler); }

ConnectHandler Strand::wrapConnectHandler(const ConnectHandler& handler) { return wrapIn(strand_, handler); }

HandshakeHandler Strand::wrapHandshakeHandler(const HandshakeHandler& handler) { return wrapIn(strand_, handler); }

AcceptHandler Strand::wrapAcceptHandler(const AcceptHandler& handler) { return wrapIn(strand_, handler); }

CaptureHandler Strand::wrapCaptureHandler(const CaptureHandler& handler) { return wrapIn(strand_, handler); }

TaskHandler Strand::wrapTaskHandler(const TaskHandler& handler) { return wrapIn(strand_, handler); }

Callback Strand::wrapCallback(const Callback& handler) { return wrapIn(strand_, handler); }

HoleRequestHandler Strand::wrapHoleRequestHandler(const HoleRequestHandler& handler) {
    return wrapIn(strand_, handler);
}

ContextHandler Strand::wrapContextHandler(const ContextHandler& handler) { return wrapIn(strand_, handler); }

NatCheckHandler Strand::wrapNatCheckHandler(const NatCheckHandler& handler) { return wrapIn(strand_, handler); }

NatResultHandler Strand::wrapNatResultHandler(const NatResultHandler& handler) { return wrapIn(strand_, handler); }

bool Strand::runningInThisThread() const { return strand_.running_in_this_thread(); }

} // namespace vx::ravlet::asio
