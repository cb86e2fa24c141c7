#pragma once
// Activated live captures kept for reuse, and the thin front through which the
// capture handles reach the pool and the capture library.
//
// A capture is activated once (snapshot length 1600, buffer 256 KiB, immediate
// mode, unless its user asks for another size) and then lent to one handle at a time; given back, it waits in the
// idle queue of its key (device, promiscuous flag, read time-out) until the
// next acquisition of that key. Captures are closed with the pool, or when its
// owner, done with them, closes the idle ones (closeIdle).
//
// Activating a capture and closing one each make the kernel wait for the end
// of a grace period of its own (tens of milliseconds, whatever the load),
// while waits begun on several threads at once end together. So the lock
// guards the idle queues only, never an activation: acquisitions on several
// threads activate side by side. A reservation of many captures begins on the
// calling thread alone; while its activations are slow (none ends within
// PATIENCE), more threads join it, four times as many at each look, up to
// MAX_SIDE_BY_SIDE, all kept on the CPU the caller runs on (they mostly
// sleep; spread over every CPU, the process paid more in cross-CPU wake-ups
// and flushes than the waits). The pool's end closes its captures the same
// way. Where the kernel expedites its grace periods, an activation or a close
// takes well under a millisecond: threads side by side there would cost CPU
// and buy nothing, and none is started. A process that must end before its pools are
// gone closes their idle captures that way first (closeIdleCapturesEverywhere);
// the kernel would close them one after another.

#include "prober/CaptureSize.h"
#include "prober/PcapException.h"

#include <pcap/pcap.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vx::ravlet::prober {

/// One pooled capture: a unique owner of a pcap_t with its pool key. Moving
/// leaves the source empty; destroying or overwriting a non-empty record
/// closes its capture through its closer (pcap_close unless told otherwise).
class PcapRecord {
public:
    using Closer = void (*)(pcap_t*);

    PcapRecord();
    PcapRecord(pcap_t* capture, std::string key);
    PcapRecord(pcap_t* capture, std::string key, Closer closer);
    PcapRecord(PcapRecord&& other) noexcept;
    PcapRecord& operator=(PcapRecord&& other) noexcept;
    PcapRecord(const PcapRecord&) = delete;
    PcapRecord& operator=(const PcapRecord&) = delete;
    ~PcapRecord();

    pcap_t* get() const { return capture_; }
    const std::string& getKey() const { return key_; }
    explicit operator bool() const { return capture_ != nullptr; }

private:
    void reset() noexcept;

    Closer closer_;
    pcap_t* capture_;
    std::string key_;
};

class PcapPool {
public:
    /// A whole frame of a 1500-byte link with its link-layer header: a SIP
    /// server's answer is read whole, and it runs to several hundred bytes.
    static constexpr int SNAPSHOT_LENGTH = 1600;
    static constexpr int BUFFER_SIZE = 262144;
    /// Threads that activate or close captures side by side, at most, the
    /// calling thread among them. It begins alone; others join only while
    /// none of the activations or closes under way ends within the pool's
    /// patience, four times as many threads at each look (4, 16, 64, then
    /// this bound), never more than there are jobs left to begin, and they
    /// are kept on the CPU the caller ran on as it began. Waits for grace
    /// periods begun together end together: the threads share their waits.
    static constexpr std::size_t MAX_SIDE_BY_SIDE = 128;
    /// The pool's patience: how long the activations or closes under way may
    /// go without one ending before more threads join them, at each look: a
    /// grace period of the usual length lasts several times as long, an
    /// expedited one a tenth of it.
    static constexpr std::chrono::milliseconds PATIENCE{5};

    /// `patience`: PATIENCE, unless a test needs another.
    explicit PcapPool(std::chrono::milliseconds patience = PATIENCE);
    PcapPool(const PcapPool&) = delete;
    PcapPool& operator=(const PcapPool&) = delete;
    /// Closes every idle capture, side by side while the closes are slow.
    virtual ~PcapPool();

    /// The capture released longest ago under this key, or a newly activated
    /// one; throws PcapException when activation fails. A capture of another
    /// size than the default is pooled under a key of its own. Activations
    /// of several callers run side by side.
    virtual PcapRecord acquire(const std::string& device, bool promiscuous, unsigned long timeout,
                               const CaptureSize& size = CaptureSize());
    /// Appends the capture to its key's idle queue, its filter replaced by
    /// one that takes nothing (a capture that refuses it is closed instead).
    virtual void release(PcapRecord record);
    /// Makes sure the key has at least `count` idle captures: the missing
    /// ones are activated and pooled, side by side (up to MAX_SIDE_BY_SIDE at
    /// a time) while the activations are slow. At the first activation that fails, no more are begun; those
    /// activated meanwhile are pooled, then that failure is thrown
    /// (PcapException). Once `wanted` (when given) says false, no more are
    /// begun either: the owner no longer needs them.
    void reserve(const std::string& device, bool promiscuous, unsigned long timeout, std::size_t count,
                 const CaptureSize& size = CaptureSize(), const std::function<bool()>& wanted = {});

    /// Closes every idle capture, side by side while the closes are slow:
    /// for an owner that takes no more (a capture given back later stays idle
    /// until the next close or the pool's end). Every capture on a device sees each frame that
    /// crosses it, idle or not, so many captures kept open make every packet
    /// of the host cost more. Any thread.
    void closeIdle();
    /// Closes the idle captures of every pool of the process, side by side
    /// while the closes are slow, for a process that must end now: what the kernel closes at the end of
    /// a process it closes one after another. Captures lent to a handle stay
    /// open. Any thread.
    static void closeIdleCapturesEverywhere();

    /// Idle captures over all keys.
    std::size_t getAvailableCount();
    /// Captures activated by this pool; never decreases.
    uint64_t getAllocatedCount();

    /// "<device>:<promiscuous 0|1>:<timeout>", and ":<snapshot>:<buffer>" for another size than the default.
    static std::string makeKey(const std::string& device, bool promiscuous, unsigned long timeout,
                               const CaptureSize& size = CaptureSize());

protected:
    /// Activates a new capture; called without the pool's lock, on several
    /// threads at once.
    virtual PcapRecord createHandle(const std::string& key, const std::string& device, bool promiscuous,
                                    unsigned long timeout, const CaptureSize& size);

private:
    /// Takes every idle capture out of the queues.
    std::vector<PcapRecord> takeIdle();

    std::mutex lock_;
    std::unordered_map<std::string, std::deque<PcapRecord>> idle_;
    uint64_t created_ = 0;
    const std::chrono::milliseconds patience_;
};

using PcapPoolPtr = std::shared_ptr<PcapPool>;

/// The capture library as the handles use it: every failure becomes a
/// PcapException. The wrapper shares ownership of its pool, so the pool lives
/// as long as any handle can still give a capture back.
class PcapWrapper {
public:
    explicit PcapWrapper(PcapPoolPtr pool);
    PcapWrapper(const PcapWrapper&) = delete;
    PcapWrapper& operator=(const PcapWrapper&) = delete;
    virtual ~PcapWrapper() = default;

    PcapRecord acquire(const std::string& device, bool promiscuous, unsigned long timeout,
                       const CaptureSize& size = CaptureSize());
    void release(PcapRecord record);

    int datalink(const PcapRecord& record);
    int stats(const PcapRecord& record, pcap_stat* statistics);
    /// One waiting frame: 1 with the frame, 0 when none is waiting, -1 on a
    /// read error (its text in getError).
    int next(const PcapRecord& record, pcap_pkthdr** header, const u_char** data);
    std::string getError(const PcapRecord& record);
    void freeCode(bpf_program* program);
    int getSelectableFd(const PcapRecord& record);
    /// How soon the library must be called again, readable or not: a capture
    /// whose device went down (or away) learns which only when it looks again,
    /// and no readiness will tell it. Null when readiness alone will do.
    const timeval* getRequiredSelectTimeout(const PcapRecord& record);
    /// Compiles under one process-wide lock (the compiler is not thread-safe).
    int compile(const PcapRecord& record, bpf_program* program, const std::string& filter, bool optimise,
                bpf_u_int32 netmask);
    int setFilter(const PcapRecord& record, bpf_program* program);
    int setNonBlock(const PcapRecord& record, bool nonBlocking);

    const PcapPoolPtr& getPool() const { return pool_; }

private:
    PcapPoolPtr pool_;
};

using PcapWrapperPtr = std::shared_ptr<PcapWrapper>;

} // namespace vx::ravlet::prober
