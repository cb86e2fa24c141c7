#pragma once

// A file descriptor watched for readability by the event loop, over a
// boost.asio posix stream descriptor.

#include "asio/Asio.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vx::ravlet::asio {

class StreamDescriptor : public IStreamDescriptor {
public:
    explicit StreamDescriptor(boost::asio::io_service& ioService);
    StreamDescriptor(const StreamDescriptor&) = delete;
    StreamDescriptor& operator=(const StreamDescriptor&) = delete;

    void assign(int fd) override;
    void asyncWaitReadable(ReadHandler handler) override;
    void close() override;
    void cancel() override;

private:
    boost::asio::io_service& ioService_;
    boost::asio::posix::stream_descriptor descriptor_;
};

} // namespace vx::ravlet::asio
