/*
 * Builds a task's capture handle: picks the device, takes a pooled capture, watches it on the
 * loop, then filters it. Reading has not begun: asyncRead throws until a callback is set.
 */
#include "prober/PcapHandleFactory.h"
#include "prober/TaskEngineAccess.h"

#include "net/Connection.h"

#include <utility>

namespace vx::ravlet::prober {

PcapHandleFactory::PcapHandleFactory(PcapWrapperPtr wrapper, asio::IAsioFactoryPtr factory,
                                     asio::IIoServicePtr ioService, bool captureOnAnyInterface)
    : wrapper_(std::move(wrapper)), factory_(std::move(factory)), ioService_(std::move(ioService)),
      captureOnAnyInterface_(captureOnAnyInterface) {}

PcapHandlePtr PcapHandleFactory::createPcapHandle(const ProbeTaskPtr& task, const std::string& filter) {
    auto handle = std::make_shared<PcapHandle>(wrapper_, TaskEngineAccess::strand(*task), CAPTURE_RECEIVE_BUFFER,
                                               captureDevice(captureOnAnyInterface_, task->getConnection()),
                                               task->getCaptureSize());
    handle->attach(factory_, ioService_);
    // A filter that does not compile leaves the capture to return to the pool as the handle dies;
    // one refused on installing closes it.
    handle->setFilter(filter);
    return handle;
}

std::string PcapHandleFactory::captureDevice(bool captureOnAnyInterface,
                                             const std::shared_ptr<net::Connection>& connection) {
    // The name enters the pool's key, so a capture idle on "eth0" never serves "any".
    if (captureOnAnyInterface || !connection || connection->interface_.name.empty()) {
        return "any";
    }
    return connection->interface_.name;
}

} // namespace vx::ravlet::prober
