#include "prober/PcapHandle.h"

#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vx::ravlet::prober {

PcapHandle::PcapHandle() : device_("any") {}

PcapHandle::PcapHandle(PcapWrapperPtr wrapper, asio::IStrandPtr strand, int receiveBufferSize,
                       const std::string& device, const CaptureSize& size)
    : wrapper_(std::move(wrapper)), strand_(std::move(strand)), device_(device) {
    capture_ = wrapper_->acquire(device_, false, 0, size);
    wrapper_->setNonBlock(capture_, true);
    if (receiveBufferSize != 0) {
        const int fd = wrapper_->getSelectableFd(capture_);
        const int size = receiveBufferSize;
        errno = 0;
        // Raising past the system limit needs the privileged option; without
        // the privilege, take what the ordinary one gives. Failures are harmless.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 && errno == EPERM) {
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
    }
}

PcapHandle::~PcapHandle() { close(); }

void PcapHandle::attach(const asio::IAsioFactoryPtr& factory, const asio::IIoServicePtr& ioService) {
    descriptor_ = factory->createStreamDescriptor(ioService);
    lookAgain_ = factory->createDeadlineTimer(ioService);
    ioService_ = ioService;
    if (!capture_) {
        return;
    }
    const int fd = ::dup(wrapper_->getSelectableFd(capture_));
    if (fd == -1) {
        throw boost::system::system_error(errno, boost::system::system_category(), "dup()");
    }
    descriptor_->assign(fd);
}

void PcapHandle::setFilter(const std::string& filter) {
    if (!capture_) {
        return;
    }
    bpf_program program{};
    wrapper_->compile(capture_, &program, filter, false, 0);
    try {
        wrapper_->setFilter(capture_, &program);
    } catch (...) {
        wrapper_->freeCode(&program);
        // Refused by the capture's socket, which reported an error as the
        // library emptied it (its device went away, say), and no look will
        // see that error again: lent again, the capture would hand its next
        // user nothing, with no error. It is closed, not given back.
        capture_ = PcapRecord();
        throw;
    }
    wrapper_->freeCode(&program);
    filter_ = filter;
    discardWaiting();
}

void PcapHandle::discardWaiting() {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    while (capture_ && (status = wrapper_->next(capture_, &header, &data)) == 1) {
    }
    if (status < 0) {
        // The library took the descriptor's error report with this look: no
        // wait would show it again.
        readError_ = wrapper_->getError(capture_);
    }
}

void PcapHandle::setCallback(CaptureCallback callback) { callback_ = std::move(callback); }

void PcapHandle::asyncRead() {
    if (!capture_ || !descriptor_ || reading_ || !readError_.empty()) {
        return;
    }
    if (!callback_) {
        throw PcapException("PcapHandle used without setting a callback");
    }
    reading_ = true;
    auto self = shared_from_this();
    if (const timeval* due = wrapper_->getRequiredSelectTimeout(capture_)) {
        // The device went down and the library took the descriptor's only
        // report of it: whether the device went away it learns only by
        // looking again, and readiness would not come if it did.
        boost::posix_time::time_duration wait =
            boost::posix_time::seconds(due->tv_sec) + boost::posix_time::microseconds(due->tv_usec);
        lookAgain_->expiresFromNow(wait);
        lookAgain_->asyncWait(strand_->wrapWaitHandler(
            [self](const boost::system::error_code& error) { self->asyncReadHandler(self, error, 0); }));
        return;
    }
    descriptor_->asyncWaitReadable(
        strand_->wrapReadHandler([self](const boost::system::error_code& error, std::size_t bytes) {
            self->asyncReadHandler(self, error, bytes);
        }));
}

void PcapHandle::asyncReadHandler(const std::shared_ptr<PcapHandle>& self, const boost::system::error_code& error,
                                  std::size_t) {
    reading_ = false;
    if (error) {
        if (error == boost::system::errc::operation_canceled) {
            return;
        }
        throw boost::system::system_error(error, "PcapHandle::asyncReadHandler()");
    }
    drain(self);
}

void PcapHandle::drain(const std::shared_ptr<PcapHandle>& self) {
    for (std::size_t frames = 0; capture_; ++frames) {
        if (frames == FRAMES_PER_SLICE) {
            drainLater(self);
            return;
        }
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int status = wrapper_->next(capture_, &header, &data);
        if (status < 0) {
            // A broken capture stays readable; waiting again would spin.
            readError_ = wrapper_->getError(capture_);
            return;
        }
        if (status == 0 || header == nullptr || header->caplen == 0) {
            asyncRead();
            return;
        }
        net::PacketPtr packet = net::packet::dissectFrame(data, header->caplen, wrapper_->datalink(capture_));
        if (header->caplen < header->len) {
            // Cut by the snapshot length: the capture's own doing, not a malformed frame.
            packet->setTruncated(false);
        }
        const CaptureCallback callback = callback_;
        const boost::posix_time::time_duration captureTime =
            boost::posix_time::microseconds(static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec);
        callback(self, packet, captureTime);
    }
}

void PcapHandle::drainLater(const std::shared_ptr<PcapHandle>& self) {
    const auto ioService = ioService_.lock();
    if (slicePending_ || !ioService) {
        return;
    }
    // Not a readiness wait: libpcap may hold the rest of the burst already,
    // and the descriptor need not show those frames again. Posted to the
    // loop, the slice joins the strand's queue behind what waits there now.
    slicePending_ = true;
    ioService->post(strand_->wrapCallback([self] {
        self->slicePending_ = false;
        self->drain(self);
    }));
}

bool PcapHandle::getStats(pcap_stat& statistics) {
    if (!capture_) {
        return false;
    }
    return wrapper_->stats(capture_, &statistics) == 0;
}

void PcapHandle::close() {
    if (descriptor_) {
        descriptor_->close();
        descriptor_.reset();
    }
    if (lookAgain_) {
        lookAgain_->cancel();
        lookAgain_.reset();
    }
    if (capture_) {
        if (readError_.empty()) {
            wrapper_->release(std::move(capture_));
        } else {
            // Bound to a device that went away, say: its next user would
            // get its error, or nothing at all from a device of that name
            // made anew.
            capture_ = PcapRecord();
        }
    }
    callback_.clear();
}

} // namespace vx::ravlet::prober
