#pragma once
// A test-only one-way throughput client: what another agent does to measure
// TCP throughput towards a one-way server. It connects to the server's listen
// port from the calling thread's network namespace, writes a one-way header
// of type THROUGHPUT that announces the duration, then writes data for that
// long, and counts every byte the kernel took (the header included).

#include "utils/Ids.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vx::test {

class OnewayThroughputClient {
public:
    struct Options {
        std::string server; ///< address text
        uint16_t port = 0;
        bool v2 = false; ///< 39-byte header instead of the 30-byte one
        ravlet::TaskId taskId = 0;
        ravlet::AgentId agentId = 0;
        int32_t round = 0;
        uint8_t durationSeconds = 2;              ///< what the header announces
        std::chrono::milliseconds writeFor{2000}; ///< how long data is written
        size_t chunk = 16384;                     ///< bytes per write
    };

    /// Connects; throws std::system_error when the connect fails.
    explicit OnewayThroughputClient(const Options& options);
    /// Over a connection that came the other way (the server connected to
    /// this side, as a TCP hole punch does); takes the descriptor over.
    /// `server` and `port` of the options are not used.
    OnewayThroughputClient(const Options& options, int connectedFd) : options_(options), fd_(connectedFd) {}
    ~OnewayThroughputClient();
    OnewayThroughputClient(const OnewayThroughputClient&) = delete;
    OnewayThroughputClient& operator=(const OnewayThroughputClient&) = delete;

    /// Writes the header and then data for `writeFor`; returns the bytes written.
    /// Stops early, keeping the count, when the server closes the stream.
    uint64_t run();
    /// Writes arbitrary bytes (a stream that is not a throughput stream).
    uint64_t write(const void* data, size_t size);
    /// Waits until the server closes the stream (end of file or reset), at
    /// most `limit`; true when it did.
    bool waitForClose(std::chrono::milliseconds limit);

private:
    Options options_;
    int fd_ = -1;
};

} // namespace vx::test
