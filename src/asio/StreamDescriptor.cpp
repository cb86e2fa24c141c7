#include "asio/StreamDescriptor.h"

namespace vx::ravlet::asio {

StreamDescriptor::StreamDescriptor(boost::asio::io_service& ioService)
    : ioService_(ioService), descriptor_(ioService) {}

void StreamDescriptor::assign(int fd) { descriptor_.assign(fd); }

void StreamDescriptor::asyncWaitReadable(ReadHandler handler) {
    boost::system::error_code ec;
    if (!descriptor_.non_blocking()) {
        descriptor_.non_blocking(true, ec);
    }
    if (ec) {
        ioService_.post([handler = std::move(handler), ec]() { handler(ec, 0); });
        return;
    }
    descriptor_.async_read_some(boost::asio::null_buffers(), std::move(handler));
}

void StreamDescriptor::close() {
    if (!descriptor_.is_open()) {
        return;
    }
    descriptor_.cancel();
    descriptor_.close();
}

void StreamDescriptor::cancel() { descriptor_.cancel(); }

} // namespace vx::ravlet::asio
