#pragma once
// A packet socket with a transmit ring shared with the kernel: the caller
// copies whole IP packets into free frames and hands a batch of frames over
// with one empty sendto, optionally one batch per interval. The kernel adds
// the link-layer header for the one destination given at construction.
//
// One ring per sender, used by one thread at a time; no locks. Calling order:
// fillFrame once per packet, collecting the frames it returns, then
// sendFrames or sendFramesAtInterval with exactly those frames, in that order.
//
// The kernel keeps a position of its own and sends only from there, frame by
// frame while frames are marked for sending. The ring's cursor must stay on
// that position, so a send that leaves some of its frames unsent (refused, a
// failed flush, a batch over the fail threshold) gives them back: the cursor
// returns to the first of them and they are taken again next.
//
// Frame layout (TPACKET_V1), frame (b, f) at ring + b * block size + f * frame size:
//
//   0                             32                            frame size
//   +-----------------------------+-------------------------------+
//   | tpacket_hdr (status, len..) | IP packet, tp_len bytes       |
//   +-----------------------------+-------------------------------+

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include <linux/if_packet.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace utils {

class PacketRingBuffer {
public:
    /// The kernel's ring request and what follows from it.
    struct layout_t {
        tpacket_req request{};  ///< block size, block count, frame size, frame count
        size_t mappingSize = 0; ///< block size * block count
        int sendBufferSize = 0; ///< frame size * frame count asked for, at most INT_MAX
    };

    /// Opens an AF_PACKET datagram socket for IPv4 (or IPv6) packets, maps a
    /// ring of at least `frameCount` frames that each hold a packet of up to
    /// `frameSize` bytes, and addresses every flush to `destination` on
    /// `interfaceName`. Throws std::runtime_error "Cannot create ring buffer
    /// socket: ...", "Cannot allocate memory for ring buffer." or "Failed to
    /// determine interface index for <name>: ..."; nothing stays open then.
    /// `logger` must not be empty.
    PacketRingBuffer(log4cxx::LoggerPtr logger, const std::string& interfaceName, const u_char (&destination)[6],
                     size_t frameSize, size_t frameCount, bool ipv6);
    virtual ~PacketRingBuffer();
    PacketRingBuffer(const PacketRingBuffer&) = delete;
    PacketRingBuffer& operator=(const PacketRingBuffer&) = delete;

    /// The ring for `frameCount` frames of `frameSize` bytes with pages of
    /// `pageSize` bytes: frames of the 52-byte header area plus the data,
    /// aligned to 16; blocks of whole pages; enough whole blocks. Empty when
    /// the numbers do not fit the kernel's 32-bit request.
    static std::optional<layout_t> computeLayout(size_t frameSize, size_t frameCount, size_t pageSize);

    /// The next frame in ring order, once the kernel has let go of it. A frame
    /// the kernel rejected (any status but available that the kernel does not
    /// own) is logged and reset. Throws std::runtime_error "RingBuffer: No
    /// available frames." when the kernel keeps the frame for two minutes or
    /// waiting fails.
    tpacket_hdr* getFreeFrame();
    /// Copies one packet into the next free frame and returns the frame, whose
    /// status stays available. A packet longer than the frame size asked for
    /// is refused with std::runtime_error before a frame is taken.
    tpacket_hdr* fillFrame(const void* data, unsigned length);
    /// Marks the frames for sending and flushes them. 0, or an error number:
    /// the flush's (the unsent frames are given back), or ETIMEDOUT when the
    /// average time per frame reached `failThresholdMs` (the frames were sent).
    int sendFrames(const std::vector<tpacket_hdr*>& frames, int warnThresholdMs, int failThresholdMs);
    /// Sends the frames `batchSize` at a time (the last batch may be shorter),
    /// each batch `interval` after the start of the one before, and waits out
    /// the interval after the last one too. A batch size below 1 is refused
    /// with EINVAL, nothing sent. Stops at a failed flush (its error number)
    /// or once a batch's average time per frame reaches `failThresholdMs`
    /// (ETIMEDOUT); the frames not sent are given back.
    int sendFramesAtInterval(const std::vector<tpacket_hdr*>& frames, int batchSize,
                             const boost::posix_time::time_duration& interval, int warnThresholdMs,
                             int failThresholdMs);
    /// Hands every frame marked for sending to the kernel: 0, the error
    /// number of a failed sendto, or ENODATA when nothing was sent.
    int flushFrames();
    /// Marks every frame available and moves the cursor to the first frame.
    /// The kernel's own position does not move: use it only where the kernel
    /// is at the first frame too (a ring sent from whole rounds at a time).
    void resetFrames();
    /// Writes the status word of each frame.
    void setFramesStatus(const std::vector<tpacket_hdr*>& frames, unsigned long status);
    /// Unmaps the ring and closes the socket; safe to call again.
    void deallocate();

    /// The frame count asked for; 0 once deallocated.
    size_t getFrameCount() const { return frameCount_; }
    /// The longest packet a frame takes: the frame size asked for.
    size_t getFrameSize() const { return frameSize_; }
    /// Where every flush goes.
    const sockaddr_ll& getAddress() const { return address_; }

    /// "TP_STATUS_AVAILABLE", "TP_STATUS_SEND_REQUEST", "TP_STATUS_COPY",
    /// "TP_STATUS_LOSING", else "NA (<status>)".
    static std::string tpStatusName(int status);

private:
    void initialize(const std::string& interfaceName, const u_char (&destination)[6], size_t frameSize,
                    size_t frameCount, bool ipv6);
    bool allocate(size_t frameSize, size_t frameCount);
    tpacket_hdr* frameAt(size_t block, size_t frame) const;
    /// Waits until the kernel no longer owns the frame; throws when it keeps it.
    void waitForFrame(tpacket_hdr* frame, const boost::posix_time::time_duration& start);
    /// Unmarks the frames the kernel did not take and moves the cursor back
    /// to the first of them, or to `firstUnsent` when none is marked.
    void giveBack(const std::vector<tpacket_hdr*>& frames, size_t firstUnsent);
    void moveCursorTo(const tpacket_hdr* frame);

    log4cxx::LoggerPtr logger_;
    size_t frameCount_ = 0;
    int fd_ = -1;
    sockaddr_ll address_{};
    tpacket_req request_{};
    u_char* ring_ = nullptr;
    size_t frameInBlock_ = 0;
    size_t blockIndex_ = 0;
    /// The longest packet a frame takes: the frame size asked for.
    size_t frameSize_ = 0;
};

using PacketRingBufferPtr = std::shared_ptr<PacketRingBuffer>;

} // namespace utils
} // namespace ravlet
} // namespace vx
