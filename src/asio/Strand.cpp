#include "asio/Strand.h"

#include "vx/model/natecho/Connector.h"

#include <boost/optional.hpp>

#include <utility>

namespace vx::ravlet::asio {

namespace {

// A strand's wrap of a handler, which any thread may call: the call hands
// the handler to the strand, so it is refused once the loop's end has begun.
// The wrap keeps the context it calls into, declared first so that it goes last.
template <typename Wrapped> struct OpenWrap {
    LoopContextPtr loop;
    // Called as a non-const object: a legacy strand dispatches only so.
    mutable Wrapped wrapped;

    template <class... Args> void operator()(Args&&... args) const {
        loop->whileOpen([&] { wrapped(std::forward<Args>(args)...); });
    }
};

template <typename Handler>
Handler wrapIn(const LoopContextPtr& loop, boost::asio::io_service::strand& strand, const Handler& handler) {
    auto wrapped = strand.wrap(loop->parked(handler));
    return Handler(OpenWrap<decltype(wrapped)>{loop, std::move(wrapped)});
}

} // namespace

Strand::Strand(LoopContextPtr loop) : loop_(std::move(loop)) {
    loop_->apart([this] { strand_.emplace(loop_->get()); });
}

WaitHandler Strand::wrapWaitHandler(const WaitHandler& handler) { return wrapIn(loop_, *strand_, handler); }

ReadHandler Strand::wrapReadHandler(const ReadHandler& handler) { return wrapIn(loop_, *strand_, handler); }

WriteHandler Strand::wrapWriteHandler(const WriteHandler& handler) { return wrapIn(loop_, *strand_, handler); }

ConnectHandler Strand::wrapConnectHandler(const ConnectHandler& handler) { return wrapIn(loop_, *strand_, handler); }

HandshakeHandler Strand::wrapHandshakeHandler(const HandshakeHandler& handler) {
    return wrapIn(loop_, *strand_, handler);
}

AcceptHandler Strand::wrapAcceptHandler(const AcceptHandler& handler) { return wrapIn(loop_, *strand_, handler); }

CaptureHandler Strand::wrapCaptureHandler(const CaptureHandler& handler) { return wrapIn(loop_, *strand_, handler); }

TaskHandler Strand::wrapTaskHandler(const TaskHandler& handler) { return wrapIn(loop_, *strand_, handler); }

Callback Strand::wrapCallback(const Callback& handler) { return wrapIn(loop_, *strand_, handler); }

HoleRequestHandler Strand::wrapHoleRequestHandler(const HoleRequestHandler& handler) {
    return wrapIn(loop_, *strand_, handler);
}

ContextHandler Strand::wrapContextHandler(const ContextHandler& handler) { return wrapIn(loop_, *strand_, handler); }

NatCheckHandler Strand::wrapNatCheckHandler(const NatCheckHandler& handler) { return wrapIn(loop_, *strand_, handler); }

NatResultHandler Strand::wrapNatResultHandler(const NatResultHandler& handler) {
    return wrapIn(loop_, *strand_, handler);
}

bool Strand::runningInThisThread() const { return strand_->running_in_this_thread(); }

} // namespace vx::ravlet::asio
