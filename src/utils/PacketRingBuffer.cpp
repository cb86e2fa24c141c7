/*
 * Sends IP packets through a transmit ring shared with the kernel. Construction opens a packet
 * socket, maps the ring and fixes the destination address. Callers then fill frames one at a time,
 * and a send call marks them and starts the kernel with an empty sendto. A frame's status word
 * tells who owns it, and a cursor of block and frame index names the next frame to hand out. The
 * kernel walks the ring in the same order from its own position, so after a failed send the cursor
 * returns to the frame where the kernel stopped.
 */
#include "utils/PacketRingBuffer.h"

#include "utils/TimeUtils.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>

namespace vx {
namespace ravlet {
namespace utils {

namespace {

using boost::posix_time::time_duration;

const std::map<int, std::string> tpStatusNames = {
    {TP_STATUS_AVAILABLE, "TP_STATUS_AVAILABLE"},
    {TP_STATUS_SEND_REQUEST, "TP_STATUS_SEND_REQUEST"},
    {TP_STATUS_SENDING, "TP_STATUS_COPY"},
    {TP_STATUS_LOSING, "TP_STATUS_LOSING"},
};

// Where the packet starts in a frame: behind the aligned version-1 header.
constexpr size_t DATA_OFFSET = TPACKET_ALIGN(sizeof(tpacket_hdr));
// The header area of a frame: the header and the link-layer address the
// kernel reserves behind it.
constexpr size_t HEADER_AREA = TPACKET_HDRLEN;
// A blocking step that takes longer is logged.
constexpr float BLOCKING_WARNING_SECONDS = 5;
// How long the kernel may keep the next frame before the ring gives up.
const time_duration FRAME_WAIT_LIMIT = boost::posix_time::milliseconds(120000);
// poll reports a packet socket writable whenever its send buffer has room,
// even while the ring's next frame is still the kernel's: the wait pauses
// this long between looks so that it does not spin.
constexpr long FRAME_WAIT_PAUSE_NS = 100000;

// Statuses the kernel sets while a frame is its own.
constexpr unsigned long KERNEL_OWNED = TP_STATUS_SEND_REQUEST | TP_STATUS_SENDING;

// The status word is shared with the kernel: the packet must be written
// before the frame is marked, and read only after the kernel released it.
unsigned long loadStatus(const tpacket_hdr* frame) { return __atomic_load_n(&frame->tp_status, __ATOMIC_ACQUIRE); }

void storeStatus(tpacket_hdr* frame, unsigned long status) {
    __atomic_store_n(&frame->tp_status, status, __ATOMIC_RELEASE);
}

// Elapsed time since `start` in whole milliseconds.
int64_t millisecondsSince(const time_duration& start) { return (monotonicNow() - start).total_milliseconds(); }

// Elapsed time in seconds, to the millisecond, for the blocking warnings.
float secondsSince(const time_duration& start) { return static_cast<float>(millisecondsSince(start)) / 1000.0f; }

std::string errorText(int error) { return std::strerror(error); }

} // namespace

PacketRingBuffer::PacketRingBuffer(log4cxx::LoggerPtr logger, const std::string& interfaceName,
                                   const u_char (&destination)[6], size_t frameSize, size_t frameCount, bool ipv6)
    : logger_(std::move(logger)) {
    const time_duration start = monotonicNow();
    initialize(interfaceName, destination, frameSize, frameCount, ipv6);
    const float seconds = secondsSince(start);
    if (seconds > BLOCKING_WARNING_SECONDS) {
        LOG4CXX_WARN(logger_, "BLOCKING WARNING: PacketRingBuffer took " << seconds << " secs");
    }
}

PacketRingBuffer::~PacketRingBuffer() { deallocate(); }

// Every failure after the socket is open calls deallocate before throwing, because the destructor
// does not run for an object whose constructor threw.
void PacketRingBuffer::initialize(const std::string& interfaceName, const u_char (&destination)[6], size_t frameSize,
                                  size_t frameCount, bool ipv6) {
    const uint16_t protocol = htons(ipv6 ? ETH_P_IPV6 : ETH_P_IP);
    LOG4CXX_TRACE(logger_, "Allocating ring buffer (" << frameCount << ").");

    // With SOCK_DGRAM the kernel builds the link-layer header from address_, so frames hold
    // packets that start at the IP header.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd_ < 0) {
        throw std::runtime_error("Cannot create ring buffer socket: " + errorText(errno));
    }
    // The kernel skips a malformed frame instead of stopping the ring at it.
    const int loss = 1;
    // This comes before the ring is set up, since the kernel refuses the option once a ring is
    // attached. A failure is only logged: waitForFrame can also clear a frame the kernel left
    // behind.
    if (::setsockopt(fd_, SOL_PACKET, PACKET_LOSS, &loss, sizeof(loss)) != 0) {
        LOG4CXX_WARN(logger_, "RingBuffer: PACKET_LOSS option failed: " << errorText(errno));
    }
    if (!allocate(frameSize, frameCount)) {
        deallocate();
        throw std::runtime_error("Cannot allocate memory for ring buffer.");
    }
    LOG4CXX_TRACE(logger_, "Ring buffer allocated.");

    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        // The message is built before deallocate, whose system calls could overwrite errno.
        const std::string message =
            "Failed to determine interface index for " + interfaceName + ": " + errorText(errno);
        deallocate();
        throw std::runtime_error(message);
    }
    address_ = sockaddr_ll{};
    address_.sll_family = AF_PACKET;
    address_.sll_protocol = protocol;
    address_.sll_ifindex = static_cast<int>(index);
    // The parameter is a reference to an array, so sizeof gives the 6 address bytes and not the
    // size of a pointer.
    address_.sll_halen = sizeof(destination);
    std::memcpy(address_.sll_addr, destination, sizeof(destination));
}

// Turns a payload size and a frame count into the ring request, or returns nothing if a value
// would not fit the kernel's 32-bit fields. With a 52-byte header area, 1500-byte packets, 101
// frames and 4096-byte pages, a frame takes 1552 bytes, a block of one page holds 2, and 51 blocks
// give 102 frames.
std::optional<PacketRingBuffer::layout_t> PacketRingBuffer::computeLayout(size_t frameSize, size_t frameCount,
                                                                          size_t pageSize) {
    // The limit on frameSize leaves room for the header and the alignment, and a zero page size or
    // frame count would divide by zero below.
    if (pageSize == 0 || frameCount == 0 || frameSize > UINT32_MAX - HEADER_AREA - TPACKET_ALIGNMENT) {
        return std::nullopt;
    }
    const uint64_t frame = TPACKET_ALIGN(frameSize + HEADER_AREA);
    // Blocks must be whole pages. A 9056-byte frame therefore gets a 12288-byte block of its own.
    const uint64_t block = (frame + pageSize - 1) / pageSize * pageSize;
    const uint64_t framesPerBlock = block / frame;
    const uint64_t blocks = (uint64_t(frameCount) + framesPerBlock - 1) / framesPerBlock;
    if (block > UINT32_MAX || blocks > UINT32_MAX || blocks * framesPerBlock > UINT32_MAX) {
        return std::nullopt;
    }
    layout_t layout;
    layout.request.tp_block_size = static_cast<unsigned>(block);
    layout.request.tp_block_nr = static_cast<unsigned>(blocks);
    layout.request.tp_frame_size = static_cast<unsigned>(frame);
    // The kernel requires exactly blocks times frames per block, so this can exceed the count
    // asked for.
    layout.request.tp_frame_nr = static_cast<unsigned>(blocks * framesPerBlock);
    layout.mappingSize = static_cast<size_t>(block * blocks);
    // The division tests for overflow without multiplying first; SO_SNDBUF takes an int, so larger
    // products are held at INT_MAX.
    layout.sendBufferSize =
        frameSize > size_t(INT_MAX) / frameCount ? INT_MAX : static_cast<int>(frameSize * frameCount);
    return layout;
}

// On false, the socket and perhaps a kernel ring remain, and the caller has to call deallocate.
// ring_ is set only after mmap has succeeded.
bool PacketRingBuffer::allocate(size_t frameSize, size_t frameCount) {
    const std::optional<layout_t> layout = computeLayout(frameSize, frameCount, size_t(::sysconf(_SC_PAGESIZE)));
    if (!layout) {
        return false;
    }
    request_ = layout->request;
    // The ring has to exist in the kernel before mmap can map it.
    if (::setsockopt(fd_, SOL_PACKET, PACKET_TX_RING, &request_, sizeof(request_)) != 0) {
        LOG4CXX_WARN(logger_, "PacketRingBuffer: PACKET_TX_RING option failed: " << errorText(errno));
        return false;
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &layout->sendBufferSize, sizeof(layout->sendBufferSize)) != 0) {
        LOG4CXX_WARN(logger_, "PacketRingBuffer: SO_SNDBUF option failed: " << errorText(errno));
        return false;
    }
    void* mapped = ::mmap(nullptr, layout->mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    ring_ = static_cast<u_char*>(mapped);
    // These keep the sizes the caller asked for; stepping through the ring uses the rounded values
    // in request_.
    frameCount_ = frameCount;
    frameSize_ = frameSize;
    frameInBlock_ = 0;
    blockIndex_ = 0;
    return true;
}

// Can be called repeatedly: the ring pointer and the descriptor are reset once released, so a
// second call frees nothing twice.
void PacketRingBuffer::deallocate() {
    if (logger_) {
        LOG4CXX_TRACE(logger_, "Freeing ring buffer.");
    }
    if (ring_ != nullptr) {
        // The length must equal the one given to mmap, and request_ still holds both of its
        // factors.
        if (::munmap(ring_, size_t(request_.tp_block_size) * request_.tp_block_nr) != 0 && logger_) {
            LOG4CXX_WARN(logger_, "RingBuffer: munmap failed: " << errorText(errno));
        }
        frameCount_ = 0;
        ring_ = nullptr;
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && logger_) {
            LOG4CXX_WARN(logger_, "RingBuffer: close failed: " << errorText(errno));
        }
        fd_ = -1;
    }
}

// Goes by block first because a block may end in unused bytes: two 1552-byte frames in a 4096-byte
// block leave 992, so frames are not evenly spaced across the ring.
tpacket_hdr* PacketRingBuffer::frameAt(size_t block, size_t frame) const {
    return reinterpret_cast<tpacket_hdr*>(ring_ + block * request_.tp_block_size + frame * request_.tp_frame_size);
}

// Hands out the frame at the cursor and moves the cursor on. The frame stays TP_STATUS_AVAILABLE
// until a send call marks it, so taking more frames than the ring holds without sending would
// return the first ones again.
tpacket_hdr* PacketRingBuffer::getFreeFrame() {
    if (ring_ == nullptr) {
        throw std::runtime_error("RingBuffer: No available frames.");
    }
    const time_duration start = monotonicNow();
    tpacket_hdr* frame = frameAt(blockIndex_, frameInBlock_);
    // If the wait throws, the cursor has not moved and the next call tries the same frame.
    waitForFrame(frame, start);

    if (++frameInBlock_ == request_.tp_block_size / request_.tp_frame_size) {
        frameInBlock_ = 0;
        if (++blockIndex_ == request_.tp_block_nr) {
            blockIndex_ = 0;
        }
    }
    const float seconds = secondsSince(start);
    if (seconds > BLOCKING_WARNING_SECONDS) {
        LOG4CXX_WARN(logger_, "BLOCKING WARNING: getFreeFrame took " << seconds << " secs");
    }
    return frame;
}

// Returns once the frame is free, or throws when FRAME_WAIT_LIMIT has passed since `start` or poll
// fails. The time left is worked out anew on each round, so interrupted polls do not extend the
// limit.
void PacketRingBuffer::waitForFrame(tpacket_hdr* frame, const time_duration& start) {
    for (;;) {
        const unsigned long status = loadStatus(frame);
        if (status == TP_STATUS_AVAILABLE) {
            return;
        }
        if ((status & KERNEL_OWNED) == 0) {
            // Left behind by the kernel, e.g. a malformed frame it refused
            // to send while the loss option was off.
            LOG4CXX_WARN(logger_, "RingBuffer: frame left unsent by the kernel (status " << status << "); reset.");
            storeStatus(frame, TP_STATUS_AVAILABLE);
            return;
        }
        const time_duration left = FRAME_WAIT_LIMIT - (monotonicNow() - start);
        if (left.is_negative()) {
            throw std::runtime_error("RingBuffer: No available frames.");
        }
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(left.total_milliseconds())) < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            LOG4CXX_FATAL(logger_, "poll failed: " << errorText(error));
            throw std::runtime_error("RingBuffer: No available frames.");
        }
        // The status is read again after poll, so a frame released meanwhile is taken without the
        // pause.
        if ((loadStatus(frame) & KERNEL_OWNED) != 0) {
            const timespec pause{0, FRAME_WAIT_PAUSE_NS};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// Copies one packet into the next free frame without marking it, so nothing is sent yet. The
// length is checked before a frame is taken, so a refused packet leaves the cursor alone.
tpacket_hdr* PacketRingBuffer::fillFrame(const void* data, unsigned length) {
    if (length > frameSize_) {
        throw std::runtime_error("RingBuffer: a packet of " + std::to_string(length) +
                                 " bytes does not fit a frame of " + std::to_string(frameSize_) + " bytes.");
    }
    tpacket_hdr* frame = getFreeFrame();
    frame->tp_len = length;
    frame->tp_net = DATA_OFFSET;
    // The packet starts within the header area, so frameSize_ bytes fit: with a 32-byte aligned
    // header, 1500 bytes end at 1532 of 1552.
    std::memcpy(reinterpret_cast<u_char*>(frame) + DATA_OFFSET, data, length);
    return frame;
}

// Asks the kernel to send the marked frames, starting at its own position. The call carries no
// data itself, only the destination. Returns 0 or an errno value.
int PacketRingBuffer::flushFrames() {
    const ssize_t sent =
        ::sendto(fd_, nullptr, 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
    if (sent < 0) {
        return errno;
    }
    // Zero bytes means the kernel found no frame to send where it stands, which is reported as an
    // error so that callers take their frames back.
    return sent == 0 ? ENODATA : 0;
}

// Marks all frames, sends them with one call and judges the mean time per frame. ETIMEDOUT here
// means too slow, not unsent: the kernel has already accepted the frames.
int PacketRingBuffer::sendFrames(const std::vector<tpacket_hdr*>& frames, int warnThresholdMs, int failThresholdMs) {
    setFramesStatus(frames, TP_STATUS_SEND_REQUEST);
    const time_duration start = monotonicNow();
    const int error = flushFrames();
    if (error != 0) {
        // Passing the size as firstUnsent means no frame was left out, so the cursor moves only if
        // one is still marked.
        giveBack(frames, frames.size());
        return error;
    }
    // Whole milliseconds, rounded down: 25 ms for 10 frames counts as 2. The test for an empty
    // list avoids a division by zero.
    const int64_t average = frames.empty() ? 0 : millisecondsSince(start) / int64_t(frames.size());
    if (average >= warnThresholdMs || average >= failThresholdMs) {
        LOG4CXX_WARN(logger_, "high sendto overhead: " << average << " ms");
    }
    return average >= failThresholdMs ? ETIMEDOUT : 0;
}

// Sends in batches whose starts lie at least `interval` apart; 10 frames with a batch size of 4 go
// out as 4, 4 and 2. The pause follows the last batch too. Stops early on an error or when a batch
// averages failThresholdMs or more per frame.
int PacketRingBuffer::sendFramesAtInterval(const std::vector<tpacket_hdr*>& frames, int batchSize,
                                           const time_duration& interval, int warnThresholdMs, int failThresholdMs) {
    if (batchSize < 1) {
        LOG4CXX_WARN(logger_, "RingBuffer: batch size " << batchSize << " refused; nothing sent.");
        // Nothing was sent, so the cursor goes back to the first frame, where the kernel will look
        // next.
        giveBack(frames, 0);
        return EINVAL;
    }
    int64_t worst = 0;
    int result = 0;
    size_t next = 0;
    while (next < frames.size()) {
        const time_duration batchStart = monotonicNow();
        const size_t count = std::min(size_t(batchSize), frames.size() - next);
        for (size_t i = next; i < next + count; ++i) {
            storeStatus(frames[i], TP_STATUS_SEND_REQUEST);
        }
        // Advanced before the flush, so that on a failure `next` names the first frame that was
        // never marked.
        next += count;
        const int error = flushFrames();
        if (error != 0) {
            giveBack(frames, next);
            result = error;
            break;
        }
        worst = std::max(worst, millisecondsSince(batchStart) / int64_t(count));
        if (worst >= failThresholdMs) {
            giveBack(frames, next);
            break;
        }
        // Paced on the monotonic clock: a step of the wall clock neither
        // stalls nor rushes the batches.
        sleepUntil(monotonicNow(), batchStart + interval);
    }
    if (worst >= failThresholdMs || worst >= warnThresholdMs) {
        LOG4CXX_WARN(logger_, "high sendto overhead: " << worst << " ms");
    }
    // The time limit takes precedence over `result`. With a limit above 0, a flush error keeps its
    // own code, because `worst` is updated only after a successful flush and was still below the
    // limit.
    return worst >= failThresholdMs ? ETIMEDOUT : result;
}

// Frees the frames that are still marked and puts the cursor where the kernel stands. `frames`
// must be in ring order, so that the first marked one is where it stopped. If a second batch of 4
// fails at frames[6], firstUnsent is 8, but frames 6 and 7 are freed and the cursor goes to 6.
void PacketRingBuffer::giveBack(const std::vector<tpacket_hdr*>& frames, size_t firstUnsent) {
    // The kernel stops at the first frame it could not send and leaves it,
    // and every frame behind it, marked; its position stays on that frame.
    const tpacket_hdr* resume = firstUnsent < frames.size() ? frames[firstUnsent] : nullptr;
    bool marked = false;
    for (tpacket_hdr* frame : frames) {
        // Only waiting frames are reset; one in TP_STATUS_SENDING is still in the kernel's hands.
        if (loadStatus(frame) == TP_STATUS_SEND_REQUEST) {
            if (!marked) {
                resume = frame;
                marked = true;
            }
            storeStatus(frame, TP_STATUS_AVAILABLE);
        }
    }
    if (resume != nullptr) {
        moveCursorTo(resume);
    }
}

// The reverse of frameAt. With 4096-byte blocks and 1552-byte frames, offset 13840 gives block 3
// and frame 1. A pointer outside the mapping leaves the cursor unchanged.
void PacketRingBuffer::moveCursorTo(const tpacket_hdr* frame) {
    const u_char* at = reinterpret_cast<const u_char*>(frame);
    const size_t mapped = size_t(request_.tp_block_size) * request_.tp_block_nr;
    if (ring_ == nullptr || at < ring_ || at >= ring_ + mapped) {
        return;
    }
    const size_t offset = size_t(at - ring_);
    blockIndex_ = offset / request_.tp_block_size;
    frameInBlock_ = offset % request_.tp_block_size / request_.tp_frame_size;
}

// Marks every frame of the ring available, including those added by rounding up, and restarts the
// cursor at the first. Whatever was filled or marked but not yet sent is dropped.
void PacketRingBuffer::resetFrames() {
    // A zero frame size, as in a request that was never filled in, gives 0 instead of a division
    // by zero.
    const size_t framesPerBlock = request_.tp_frame_size == 0 ? 0 : request_.tp_block_size / request_.tp_frame_size;
    if (ring_ != nullptr) {
        for (size_t block = 0; block < request_.tp_block_nr; ++block) {
            for (size_t frame = 0; frame < framesPerBlock; ++frame) {
                storeStatus(frameAt(block, frame), TP_STATUS_AVAILABLE);
            }
        }
    }
    frameInBlock_ = 0;
    blockIndex_ = 0;
}

void PacketRingBuffer::setFramesStatus(const std::vector<tpacket_hdr*>& frames, unsigned long status) {
    for (tpacket_hdr* frame : frames) {
        storeStatus(frame, status);
    }
}

// Looks up the exact value and does not split it into bits, so a combination such as 3 gives "NA
// (3)".
std::string PacketRingBuffer::tpStatusName(int status) {
    const auto found = tpStatusNames.find(status);
    if (found != tpStatusNames.end()) {
        return found->second;
    }
    return "NA (" + std::to_string(status) + ")";
}

} // namespace utils
} // namespace ravlet
} // namespace vx
