#include "asio/IoService.h"

namespace vx::ravlet::asio {

void IoService::run() { ioService_.run(); }

void IoService::stop() { ioService_.stop(); }

void IoService::post(const boost::function<void()>& handler) { ioService_.post(handler); }

// ---------------------------------------------------------------------------
// Work

Work::Work(boost::asio::io_service& ioService) : work_(ioService) {}

} // namespace vx::ravlet::asio
