/*
 * Waits until a file descriptor is readable and leaves the reading to the host. A descriptor is
 * assigned first, then each asyncWaitReadable starts one wait, which close or cancel ends early
 * with an error. The destructor takes no lock, so no other thread may still be using the object by
 * then.
 */
#include "asio/StreamDescriptor.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <utility>

namespace vx::ravlet::asio {

StreamDescriptor::StreamDescriptor(LoopContextPtr loop) : loop_(std::move(loop)) {
    loop_->apart([this] { descriptor_.emplace(loop_->get()); });
}

StreamDescriptor::~StreamDescriptor() {
    loop_->apart([this] { descriptor_.reset(); });
}

void StreamDescriptor::assign(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When the loop refuses, fd is closed before the throw, so the caller must not close it again.
    if (!loop_->whileOpen([&] { descriptor_->assign(fd); })) {
        ::close(fd);
        throw boost::system::system_error(boost::asio::error::operation_aborted, "assign: the event loop has ended");
    }
}

void StreamDescriptor::asyncWaitReadable(ReadHandler handler) {
    loop_->startUnder(mutex_, std::move(handler), [this](auto& handover) {
        boost::system::error_code ec;
        if (!descriptor_->non_blocking()) {
            descriptor_->non_blocking(true, ec);
        }
        if (ec) {
            handover.complete(ec, size_t{0}); // a descriptor that is not open
            return;
        }
        // null_buffers waits for readiness without taking bytes, so the handler gets a size of 0
        // and the data is still there to read.
        descriptor_->async_read_some(boost::asio::null_buffers(), handover.parked());
    });
}

void StreamDescriptor::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_->apart([this] {
        // The cancel() below throws on a descriptor that is not open, so a repeated close returns
        // first.
        if (!descriptor_->is_open()) {
            return;
        }
        descriptor_->cancel();
        descriptor_->close();
    });
}

void StreamDescriptor::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_->apart([this] { descriptor_->cancel(); });
}

} // namespace vx::ravlet::asio
