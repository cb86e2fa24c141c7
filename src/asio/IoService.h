#pragma once

// The event loop over one boost.asio io_service, and the work guard that
// keeps it running. Every other object is built on this io_service.

#include "asio/Asio.h"

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>

#include <memory>

namespace vx::ravlet::asio {

class IoService : public IIoService {
public:
    IoService() = default;
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    void run() override;
    void stop() override;
    void post(const boost::function<void()>& handler) override;

    boost::asio::io_service& getIoService() { return ioService_; }

private:
    boost::asio::io_service ioService_;
};

using IoServicePtr = std::shared_ptr<IoService>;

class Work : public IWork {
public:
    explicit Work(boost::asio::io_service& ioService);
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

private:
    boost::asio::io_service::work work_;
};

} // namespace vx::ravlet::asio
