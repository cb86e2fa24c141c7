#pragma once

// A boost.asio strand behind IStrand: each wrap returns the strand's wrap of
// its handler, so that two handlers of one strand never run at once. Any
// thread may make one, wrap with it, call what it wrapped (refused once the
// loop's end has begun) and let it go, also while the loop ends.

#include "asio/Asio.h"
#include "asio/LoopContext.h"
#include "asio/StrandLayout.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>

#include <optional>

namespace vx::ravlet::asio {

class Strand : public IStrand {
public:
    explicit Strand(LoopContextPtr loop);
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    WaitHandler wrapWaitHandler(const WaitHandler& handler) override;
    ReadHandler wrapReadHandler(const ReadHandler& handler) override;
    WriteHandler wrapWriteHandler(const WriteHandler& handler) override;
    ConnectHandler wrapConnectHandler(const ConnectHandler& handler) override;
    HandshakeHandler wrapHandshakeHandler(const HandshakeHandler& handler) override;
    AcceptHandler wrapAcceptHandler(const AcceptHandler& handler) override;
    CaptureHandler wrapCaptureHandler(const CaptureHandler& handler) override;
    TaskHandler wrapTaskHandler(const TaskHandler& handler) override;
    Callback wrapCallback(const Callback& handler) override;
    HoleRequestHandler wrapHoleRequestHandler(const HoleRequestHandler& handler) override;
    ContextHandler wrapContextHandler(const ContextHandler& handler) override;
    NatCheckHandler wrapNatCheckHandler(const NatCheckHandler& handler) override;
    NatResultHandler wrapNatResultHandler(const NatResultHandler& handler) override;
    bool runningInThisThread() const override;

private:
    // Declared first: the strand goes before the context it was made on.
    const LoopContextPtr loop_;
    // Made apart from the loop's end: the first strand of a loop registers
    // asio's strand service with the context, whose services the end shuts down.
    std::optional<boost::asio::io_service::strand> strand_;
};

} // namespace vx::ravlet::asio
