#pragma once
// One live capture in use by one task for one capture filter: a capture taken
// from the pool, the filter installed on it, and a duplicate of its selectable
// descriptor watched by the event loop. Every wake-up drains the waiting
// frames, dissects each and hands it to the callback, on the owning task's
// strand, a slice at a time (see FRAMES_PER_SLICE). Closing (or destroying)
// the handle gives the capture back, unless its reading failed.
//
// A device that goes down (or away) makes the capture's descriptor report an
// error once; the capture library takes it at its next look and, while the
// device is still listed, cannot tell a device going away from one merely
// going down. Until it can, it asks to be called again within a time of its
// choosing (a millisecond), and the handle waits for that time instead of
// readiness, which would not come if the device went away: so a device that
// goes away reports its read error however its going falls between the
// handle's looks and waits.

#include "asio/Asio.h"
#include "net/packet/Packet.h"
#include "prober/PcapException.h"
#include "prober/PcapPool.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vx::ravlet::prober {

class PcapHandle;

/// Called once per captured frame with the handle, the dissected frame and
/// its capture time stamp (microseconds since the Unix epoch).
using CaptureCallback = asio::CaptureHandler;

class PcapHandle : public std::enable_shared_from_this<PcapHandle> {
public:
    /// Frames handed on in one go at most. The rest of a burst is read once
    /// whatever the strand was given to run meanwhile has run: a flood of
    /// frames never holds the task's strand while it lasts, and what its
    /// handling queues there (the handlers of cancelled timers, say) is run
    /// and released as it goes rather than piling up until the flood ends.
    static constexpr std::size_t FRAMES_PER_SLICE = 64;

    /// Holds no capture: reading, filtering and statistics do nothing.
    PcapHandle();
    /// Takes a capture of `device` and `size` from the pool (promiscuous off,
    /// time-out 0), makes it non-blocking and, when `receiveBufferSize` is not
    /// 0, raises the capture socket's receive buffer to it. Throws PcapException.
    PcapHandle(PcapWrapperPtr wrapper, asio::IStrandPtr strand, int receiveBufferSize, const std::string& device,
               const CaptureSize& size = CaptureSize());
    PcapHandle(const PcapHandle&) = delete;
    PcapHandle& operator=(const PcapHandle&) = delete;
    /// Closes the handle.
    virtual ~PcapHandle();

    /// Watches a duplicate of the capture's descriptor on `ioService`, which
    /// also runs the next slice of a burst and the looks the capture library
    /// asks for.
    /// Throws boost::system::system_error "dup()".
    void attach(const asio::IAsioFactoryPtr& factory, const asio::IIoServicePtr& ioService);
    /// Installs the filter and discards every frame still waiting from before
    /// (a pooled capture may hold frames of its previous user). A read error
    /// met meanwhile (the device went away while the capture was idle) stops
    /// the handle as one met by reading would. Throws PcapException; a
    /// capture that refused the filter is closed (the handle holds none).
    void setFilter(const std::string& filter);
    const std::string& getFilter() const { return filter_; }
    const std::string& getDevice() const { return device_; }
    void setCallback(CaptureCallback callback);
    /// Starts one wait unless one is outstanding: for readiness, or for the
    /// time the capture library asks to be called again within. Does nothing
    /// on a closed handle or one whose reading failed. Throws PcapException
    /// without a callback.
    void asyncRead();
    /// Drains the waiting frames; a cancelled wait ends quietly.
    void asyncReadHandler(const std::shared_ptr<PcapHandle>& self, const boost::system::error_code& error,
                          std::size_t bytes);
    /// libpcap's counters; false on a closed handle or when they cannot be read.
    bool getStats(pcap_stat& statistics);
    /// Gives the capture back to the pool and stops watching; idempotent. A
    /// capture whose reading failed is closed instead: lent again, it would
    /// fail its next user too.
    void close();

    bool isOpen() const { return static_cast<bool>(capture_); }
    bool isReading() const { return reading_; }
    /// Text of the read error that stopped this handle's reading; empty when none.
    const std::string& getReadError() const { return readError_; }

private:
    /// Reads and drops every frame waiting now.
    void discardWaiting();
    /// Hands on up to FRAMES_PER_SLICE waiting frames; waits again once none is left.
    void drain(const std::shared_ptr<PcapHandle>& self);
    /// Drains again after the handlers queued on the strand by now.
    void drainLater(const std::shared_ptr<PcapHandle>& self);

    PcapRecord capture_;
    PcapWrapperPtr wrapper_;
    asio::IStrandPtr strand_;
    asio::IStreamDescriptorPtr descriptor_;
    /// The wait while the capture library asks to be called again in time.
    asio::IDeadlineTimerPtr lookAgain_;
    /// The loop the descriptor is watched on; not kept alive by the handle.
    std::weak_ptr<asio::IIoService> ioService_;
    CaptureCallback callback_;
    std::string device_;
    std::string filter_;
    bool reading_ = false;
    /// The next slice of a burst is queued on the strand.
    bool slicePending_ = false;
    std::string readError_;
};

using PcapHandlePtr = std::shared_ptr<PcapHandle>;

} // namespace vx::ravlet::prober
