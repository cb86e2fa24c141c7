#pragma once

// A file descriptor watched for readability by the event loop, over a
// boost.asio posix stream descriptor. Any thread may close or cancel it while
// another starts a wait. Once the loop has ended, a descriptor is no longer
// taken (assign closes it and throws) and a wait is never started: its
// handler is let go at once, uncalled, after the descriptor's lock: what it
// holds may close or let go of the descriptor.

#include "asio/Asio.h"
#include "asio/LoopContext.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <mutex>
#include <optional>

namespace vx::ravlet::asio {

class StreamDescriptor : public IStreamDescriptor {
public:
    explicit StreamDescriptor(LoopContextPtr loop);
    ~StreamDescriptor() override;
    StreamDescriptor(const StreamDescriptor&) = delete;
    StreamDescriptor& operator=(const StreamDescriptor&) = delete;

    void assign(int fd) override;
    void asyncWaitReadable(ReadHandler handler) override;
    void close() override;
    void cancel() override;

private:
    // Declared first: the descriptor goes before the context it was made on.
    const LoopContextPtr loop_;
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
    // Serialises assign, the start of a wait, close and cancel: a close frees
    // asio's record of the descriptor, which a wait being started uses. Taken
    // before the loop's gate (LoopContext.h).
    std::mutex mutex_;
};

} // namespace vx::ravlet::asio
