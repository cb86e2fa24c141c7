#pragma once

// The one IAsioFactory: makes every object of the I/O layer over boost.asio.
// A loop handed to a create operation must be an IoService made here. What it
// makes may be closed, cancelled or let go on any thread at any moment, also
// while its loop ends (LoopContext.h); a TLS socket only while none of its
// operations is under way (Socket.h).

#include "asio/Asio.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::ravlet::asio {

class AsioFactory : public IAsioFactory {
public:
    IIoServicePtr createIoService() override;
    IDeadlineTimerPtr createDeadlineTimer(const IIoServicePtr& ioService) override;
    IStreamDescriptorPtr createStreamDescriptor(const IIoServicePtr& ioService) override;
    IWorkPtr createWork(const IIoServicePtr& ioService) override;
    IStrandPtr createStrand(const IIoServicePtr& ioService) override;
    ISocketPtr createSocket(const IIoServicePtr& ioService, const boost::asio::ip::address& localAddress,
                            uint16_t localPort, bool tcp, bool ipv4, bool tls, bool verifyPeer,
                            const std::string& peerName) override;
    IDatagramSenderPtr createDatagramSender(const ISocketPtr& socket, const Endpoint& destination, std::size_t maxBatch,
                                            bool connected) override;
};

} // namespace vx::ravlet::asio
