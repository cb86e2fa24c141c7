/*
 * Builds the objects of the I/O layer and returns each as a shared pointer to its interface. The
 * timer, descriptor, work, strand and socket are built on the context taken out of the given loop,
 * so the loop has to be made first. A datagram sender is built on a finished socket instead.
 */
#include "asio/AsioFactory.h"

#include "asio/DatagramSender.h"
#include "asio/DeadlineTimer.h"
#include "asio/IoService.h"
#include "asio/Socket.h"
#include "asio/Strand.h"
#include "asio/StreamDescriptor.h"

#include <memory>
#include <stdexcept>

namespace vx::ravlet::asio {

namespace {

// What every object made on the loop keeps: the loop's context.
const LoopContextPtr& contextOf(const IIoServicePtr& ioService) {
    auto* own = dynamic_cast<IoService*>(ioService.get());
    // Casting a null pointer gives null as well, so a missing loop throws here just as a loop of
    // another class does.
    if (own == nullptr) {
        throw std::runtime_error("AsioFactory: the event loop was not made by this factory");
    }
    return own->getContext();
}

} // namespace

IIoServicePtr AsioFactory::createIoService() { return std::make_shared<IoService>(); }

IDeadlineTimerPtr AsioFactory::createDeadlineTimer(const IIoServicePtr& ioService) {
    return std::make_shared<DeadlineTimer>(contextOf(ioService));
}

IStreamDescriptorPtr AsioFactory::createStreamDescriptor(const IIoServicePtr& ioService) {
    return std::make_shared<StreamDescriptor>(contextOf(ioService));
}

IWorkPtr AsioFactory::createWork(const IIoServicePtr& ioService) {
    return std::make_shared<Work>(contextOf(ioService));
}

IStrandPtr AsioFactory::createStrand(const IIoServicePtr& ioService) {
    return std::make_shared<Strand>(contextOf(ioService));
}

ISocketPtr AsioFactory::createSocket(const IIoServicePtr& ioService, const boost::asio::ip::address& localAddress,
                                     uint16_t localPort, bool tcp, bool ipv4, bool tls, bool verifyPeer,
                                     const std::string& peerName) {
    return std::make_shared<Socket>(contextOf(ioService), localAddress, localPort, tcp, ipv4, tls, verifyPeer,
                                    peerName);
}

IDatagramSenderPtr AsioFactory::createDatagramSender(const ISocketPtr& socket, const Endpoint& destination,
                                                     std::size_t maxBatch, bool connected) {
    // An address that does not parse or a refused connect does not throw here: the sender comes
    // back with isDirect() false and a batch limit of 1.
    return std::make_shared<DatagramSender>(socket, destination, maxBatch, connected);
}

} // namespace vx::ravlet::asio
