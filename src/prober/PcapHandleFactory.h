#pragma once
// Makes the capture handles of the engine's tasks: a pooled capture on the
// task's device (or on the "any" device), with the receive buffer every
// capture asks for, watched by the engine's event loop, the task's filter
// installed.
//
// Made by the executor once its event loop exists; the capture dispatch asks
// it for a task's handle on the task's strand. It takes no lock of its own
// (the pool has one).

#include "asio/Asio.h"
#include "prober/PcapHandle.h"
#include "prober/PcapPool.h"
#include "prober/ProbeTask.h"

#include <memory>
#include <string>

namespace vx::ravlet::net {
class Connection;
} // namespace vx::ravlet::net

namespace vx::ravlet::prober {

class PcapHandleFactory {
public:
    /// Socket receive buffer asked for every capture.
    static constexpr int CAPTURE_RECEIVE_BUFFER = 4194304;

    /// `captureOnAnyInterface`: every capture listens on the "any" device.
    PcapHandleFactory(PcapWrapperPtr wrapper, asio::IAsioFactoryPtr factory, asio::IIoServicePtr ioService,
                      bool captureOnAnyInterface);
    PcapHandleFactory(const PcapHandleFactory&) = delete;
    PcapHandleFactory& operator=(const PcapHandleFactory&) = delete;

    /// The task's handle for `filter`, ready to read: a capture of the task's
    /// size taken from the pool, attached to the loop, reading through the
    /// task's strand, the filter installed. Throws PcapException (or
    /// boost::system::system_error "dup()"); a half-made handle gives its
    /// capture back.
    PcapHandlePtr createPcapHandle(const ProbeTaskPtr& task, const std::string& filter);

    /// The device the captures of a task on `connection` listen on: "any"
    /// when `captureOnAnyInterface` is set, or for a task without a
    /// connection or a connection without an interface (a listening one);
    /// else the connection's interface.
    static std::string captureDevice(bool captureOnAnyInterface, const std::shared_ptr<net::Connection>& connection);

private:
    const PcapWrapperPtr wrapper_;
    const asio::IAsioFactoryPtr factory_;
    const asio::IIoServicePtr ioService_;
    const bool captureOnAnyInterface_;
};

using PcapHandleFactoryPtr = std::shared_ptr<PcapHandleFactory>;

} // namespace vx::ravlet::prober
