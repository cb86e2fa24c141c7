/*
 * Answers each query with a constant and gives each command an empty body, so the class holds no
 * state and its calls can come in any order. Completion handlers are dropped without being called:
 * code that waits for one goes no further until a derived class overrides that operation.
 */
#pragma once
// A socket that does nothing: every operation is a no-op, an open IPv4 UDP
// socket on port 40000. Tests derive from it and override what they watch.

#include "asio/Asio.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx::test {

class StubSocket : public vx::ravlet::asio::ISocket {
public:
    using Endpoint = vx::ravlet::asio::Endpoint;
    using ConnectHandler = vx::ravlet::asio::ConnectHandler;
    using AcceptHandler = vx::ravlet::asio::AcceptHandler;
    using WriteHandler = vx::ravlet::asio::WriteHandler;
    using ReadHandler = vx::ravlet::asio::ReadHandler;

    uint16_t getLocalPort() override { return 40000; }
    bool isOpen() override { return true; }
    bool isIpv4() override { return true; }
    bool isTcp() override { return false; }
    bool open() override { return true; }
    // Leaves isOpen() at true, so a test that watches closing has to override both.
    void close() override {}
    void cancel() override {}
    void startDiscarding() override {}
    Endpoint getTcpRemoteEndpoint() const override { return Endpoint(); }
    void asyncConnect(const Endpoint&, ConnectHandler) override {}
    void asyncHandshake(ConnectHandler) override {}
    void asyncAccept(AcceptHandler) override {}
    // The handler is not called here either, so the false returned is the only sign a caller gets.
    bool sendPacket(std::shared_ptr<const std::vector<uint8_t>>, const Endpoint&, WriteHandler) override {
        return false;
    }
    void asyncSendToTcp(const void*, size_t, WriteHandler) override {}
    void asyncSendToUdp(const Endpoint&, const void*, size_t, WriteHandler) override {}
    // The buffer stays unwritten, here and in the reads below.
    void asyncReadSome(void*, size_t, ReadHandler) override {}
    void asyncRead(void*, size_t, ReadHandler) override {}
    void asyncReceiveFrom(Endpoint&, void*, size_t, ReadHandler) override {}
    void asyncDiscardSome(size_t, ReadHandler) override {}
    void sendTo(const Endpoint&, const void*, std::size_t) override {}
    void setLogger(const log4cxx::LoggerPtr&) override {}
    void setDscp(uint8_t) override {}
    void setDontFragment(bool) override {}
    void setReuseAddress(bool) override {}
    void setIpv6Only(bool) override {}
    void setMss(int) override {}
    void setTcpCongestionAlgorithm(const std::string&) override {}
    void bindToDevice(const std::string&) override {}
    void setSendBufferSize(int) override {}
    void setNoDelay(bool) override {}
    void setReceiveLowWatermark(int) override {}
    // An empty initialiser gives a duration of zero, not a special value such as not_a_date_time,
    // so comparisons and sums with it work as usual.
    boost::posix_time::time_duration getLastRecvTime() override { return {}; }
    // No descriptor is negative, so a call such as setsockopt on this one fails with EBADF.
    int getNativeHandle() override { return -1; }
};

} // namespace vx::test
