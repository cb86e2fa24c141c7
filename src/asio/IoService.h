#pragma once

// The event loop over one boost.asio io_service, and the work guard that
// keeps it running. Every other object is built on this loop's context
// (LoopContext), which it keeps.

#include "asio/Asio.h"
#include "asio/LoopContext.h"

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>

#include <memory>
#include <optional>

namespace vx::ravlet::asio {

class IoService : public IIoService {
public:
    IoService();
    /// Ends the loop (shutDown); the context lasts while objects made on it do.
    ~IoService() override;
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    void run() override;
    void stop() override;
    bool post(const boost::function<void()>& handler) override;
    void shutDown() override;

    boost::asio::io_service& getIoService() { return context_->get(); }
    const LoopContextPtr& getContext() const { return context_; }

private:
    const LoopContextPtr context_;
};

using IoServicePtr = std::shared_ptr<IoService>;

class Work : public IWork {
public:
    explicit Work(LoopContextPtr context);
    ~Work() override;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    const LoopContextPtr context_;
    std::optional<boost::asio::io_service::work> work_;
};

} // namespace vx::ravlet::asio
