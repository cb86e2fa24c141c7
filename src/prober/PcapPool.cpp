#include "prober/PcapPool.h"

#include <linux/filter.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace vx::ravlet::prober {

namespace {

void closeCapture(pcap_t* capture) {
    if (capture != nullptr) {
        pcap_close(capture);
    }
}

// pcap_compile keeps global parser state: one compilation at a time in the process.
std::mutex compileLock;

// Runs job(i) for every i below count. The calling thread begins alone;
// while the jobs are slow (none ended within `patience` while some were under
// way, as where each waits for a grace period of the usual length) more
// threads join, four times as many at each look, up to `threads` in all.
// Where jobs end quickly (grace periods expedited), the calling thread does
// them all: threads beside it would cost and buy nothing. A job that returns
// false ends the taking of new ones (those begun meanwhile finish). Where no
// thread can be started, the calling thread does it all. A job's exception is
// thrown here, once all have stopped.
void runSideBySide(std::size_t count, std::size_t threads, std::chrono::milliseconds patience,
                   const std::function<bool(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ended{0};
    std::atomic<bool> stopped{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&] {
        while (!stopped.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            try {
                if (!job(i)) {
                    stopped = true;
                }
            } catch (...) {
                std::lock_guard<std::mutex> guard(failureLock);
                if (!failure) {
                    failure = std::current_exception();
                }
                stopped = true;
            }
            ++ended;
        }
    };
    // The watcher's: the helpers it started, and the caller's word that its share is done.
    std::mutex watchLock;
    std::condition_variable callerDone;
    bool finished = false;
    std::vector<std::thread> helpers;
    // The helpers mostly sleep in the kernel's waits: kept on the CPU the
    // caller runs on, they do not spread the process over every CPU, whose
    // cross-CPU wake-ups and flushes cost more than the waits themselves.
    const int callerCpu = sched_getcpu();
    const auto helper = [&] {
        if (callerCpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(callerCpu, &one);
            (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        work();
    };
    const auto watch = [&] {
        std::unique_lock<std::mutex> guard(watchLock);
        std::size_t seen = ended.load();
        std::size_t working = 1;
        std::size_t most = threads;
        while (!callerDone.wait_for(guard, patience, [&finished] { return finished; })) {
            const std::size_t now = ended.load();
            const std::size_t begun = std::min(next.load(), count);
            if (now == seen && working < most && begun < count && !stopped.load()) {
                const std::size_t wanted = std::min({most, working * 4, working + (count - begun)});
                try {
                    while (working < wanted) {
                        helpers.emplace_back(helper);
                        ++working;
                    }
                } catch (const std::system_error&) {
                    // As many as could be started, and no more later.
                    most = working;
                }
            }
            seen = now;
        }
    };
    std::thread watcher;
    if (count > 1 && threads > 1) {
        try {
            watcher = std::thread(watch);
        } catch (const std::system_error&) {
            // The calling thread does it all.
        }
    }
    work();
    if (watcher.joinable()) {
        {
            std::lock_guard<std::mutex> guard(watchLock);
            finished = true;
        }
        callerDone.notify_all();
        watcher.join();
    }
    for (auto& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Closes the captures side by side (each record's closer, once).
void closeSideBySide(std::vector<PcapRecord> records, std::chrono::milliseconds patience) {
    runSideBySide(records.size(), PcapPool::MAX_SIDE_BY_SIDE, patience, [&records](std::size_t i) {
        records[i] = PcapRecord();
        return true;
    });
}

// Every pool of the process, for an end that cannot wait for their owners.
// Never destroyed: a pool may go after the statics do.
struct PoolRegistry {
    std::mutex lock;
    std::set<PcapPool*> pools;
};

PoolRegistry& registry() {
    static auto* pools = new PoolRegistry;
    return *pools;
}

/// Sets the filter that passes no frame on the capture's socket; 0, or the
/// errno of the socket's refusal. One step: the capture library's own way
/// attaches two filters, and each attach costs the kernel a compilation. The
/// library's next filter replaces it as any other; what the ring still holds
/// stays there (PcapHandle::setFilter drains it). A capture without a packet
/// socket (one opened dead, as a test's) takes nothing already.
int takeNothing(pcap_t* capture) {
    const int fd = pcap_fileno(capture);
    int domain = 0;
    socklen_t length = sizeof domain;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_PACKET) {
        return 0;
    }
    sock_filter rejectAll = BPF_STMT(BPF_RET | BPF_K, 0);
    sock_fprog nothing{1, &rejectAll};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &nothing, sizeof nothing) == 0 ? 0 : errno;
}

// Closes a capture that failed half-way through its activation.
struct ActivationGuard {
    pcap_t* capture;
    ~ActivationGuard() { closeCapture(capture); }
    [[noreturn]] void fail(const char* step) {
        const std::string text = std::string(step) + pcap_geterr(capture);
        throw PcapException(text);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// PcapRecord

PcapRecord::PcapRecord() : closer_(&closeCapture), capture_(nullptr) {}

PcapRecord::PcapRecord(pcap_t* capture, std::string key)
    : closer_(&closeCapture), capture_(capture), key_(std::move(key)) {}

PcapRecord::PcapRecord(pcap_t* capture, std::string key, Closer closer)
    : closer_(closer != nullptr ? closer : &closeCapture), capture_(capture), key_(std::move(key)) {}

PcapRecord::PcapRecord(PcapRecord&& other) noexcept
    : closer_(other.closer_), capture_(std::exchange(other.capture_, nullptr)), key_(std::move(other.key_)) {
    other.key_.clear();
}

PcapRecord& PcapRecord::operator=(PcapRecord&& other) noexcept {
    if (this != &other) {
        reset();
        closer_ = other.closer_;
        capture_ = std::exchange(other.capture_, nullptr);
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

PcapRecord::~PcapRecord() { reset(); }

void PcapRecord::reset() noexcept {
    if (capture_ != nullptr) {
        closer_(capture_);
        capture_ = nullptr;
    }
}

// ---------------------------------------------------------------------------
// PcapPool

std::string PcapPool::makeKey(const std::string& device, bool promiscuous, unsigned long timeout,
                              const CaptureSize& size) {
    std::string key = device + ":" + (promiscuous ? "1" : "0") + ":" + std::to_string(timeout);
    if (!size.isDefault()) {
        key += ":" + std::to_string(size.snapshotLength) + ":" + std::to_string(size.bufferSize);
    }
    return key;
}

PcapPool::PcapPool(std::chrono::milliseconds patience) : patience_(patience) {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().pools.insert(this);
}

PcapPool::~PcapPool() {
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().pools.erase(this);
    }
    closeIdle();
}

void PcapPool::closeIdle() { closeSideBySide(takeIdle(), patience_); }

std::vector<PcapRecord> PcapPool::takeIdle() {
    std::vector<PcapRecord> records;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : idle_) {
        for (auto& record : entry.second) {
            records.push_back(std::move(record));
        }
    }
    idle_.clear();
    return records;
}

void PcapPool::closeIdleCapturesEverywhere() {
    std::vector<PcapRecord> records;
    {
        // Held while the idle captures are taken: no pool goes meanwhile.
        std::lock_guard<std::mutex> guard(registry().lock);
        for (PcapPool* pool : registry().pools) {
            for (PcapRecord& record : pool->takeIdle()) {
                records.push_back(std::move(record));
            }
        }
    }
    closeSideBySide(std::move(records), PATIENCE);
}

PcapRecord PcapPool::acquire(const std::string& device, bool promiscuous, unsigned long timeout,
                             const CaptureSize& size) {
    const std::string key = makeKey(device, promiscuous, timeout, size);
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto& queue = idle_[key];
        if (!queue.empty()) {
            PcapRecord record = std::move(queue.front());
            queue.pop_front();
            return record;
        }
    }
    PcapRecord record = createHandle(key, device, promiscuous, timeout, size);
    std::lock_guard<std::mutex> guard(lock_);
    ++created_;
    return record;
}

void PcapPool::reserve(const std::string& device, bool promiscuous, unsigned long timeout, std::size_t count,
                       const CaptureSize& size, const std::function<bool()>& wanted) {
    const std::string key = makeKey(device, promiscuous, timeout, size);
    std::size_t missing = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::size_t idle = idle_[key].size();
        missing = count > idle ? count - idle : 0;
    }
    runSideBySide(missing, MAX_SIDE_BY_SIDE, patience_, [&](std::size_t) {
        if (wanted && !wanted()) {
            return false;
        }
        PcapRecord record = createHandle(key, device, promiscuous, timeout, size);
        std::lock_guard<std::mutex> guard(lock_);
        ++created_;
        idle_[key].push_back(std::move(record));
        return true;
    });
}

void PcapPool::release(PcapRecord record) {
    if (!record) {
        return;
    }
    // Given back, the capture still holds its task's filter: every frame of
    // the device would go on running it, and what it passes would fill the
    // buffer for nobody. Idle, it takes nothing, as a new one. One that
    // cannot be told so is closed (with the record) rather than pooled.
    if (takeNothing(record.get()) != 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const std::string key = record.getKey();
    idle_[key].push_back(std::move(record));
}

std::size_t PcapPool::getAvailableCount() {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t count = 0;
    for (const auto& entry : idle_) {
        count += entry.second.size();
    }
    return count;
}

uint64_t PcapPool::getAllocatedCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return created_;
}

PcapRecord PcapPool::createHandle(const std::string& key, const std::string& device, bool promiscuous,
                                  unsigned long timeout, const CaptureSize& size) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_create(device.c_str(), error);
    if (capture == nullptr) {
        throw PcapException(std::string("pcap_create: ") + error);
    }
    ActivationGuard guard{capture};
    if (pcap_set_snaplen(capture, size.snapshotLength != 0 ? size.snapshotLength : SNAPSHOT_LENGTH) != 0) {
        guard.fail("pcap_set_snaplen: ");
    }
    if (pcap_set_buffer_size(capture, size.bufferSize != 0 ? size.bufferSize : BUFFER_SIZE) < 0) {
        guard.fail("pcap_set_buffer_size: ");
    }
    if (pcap_set_promisc(capture, promiscuous ? 1 : 0) < 0) {
        guard.fail("pcap_set_promisc: ");
    }
    if (pcap_set_timeout(capture, static_cast<int>(timeout)) < 0) {
        guard.fail("pcap_set_timeout: ");
    }
    if (pcap_set_immediate_mode(capture, 1) < 0) {
        guard.fail("pcap_set_immediate_mode: ");
    }
    // A positive result is a warning; the capture works.
    const int activated = pcap_activate(capture);
    if (activated < 0) {
        // Some failures leave no text of their own behind.
        const std::string reason = pcap_geterr(capture);
        throw PcapException("pcap_activate: " + (reason.empty() ? std::string(pcap_statustostr(activated)) : reason));
    }
    // Until a task gives it a filter, a capture takes nothing: an idle one
    // would otherwise copy every frame of the device into its buffer.
    if (const int refused = takeNothing(capture); refused != 0) {
        throw PcapException(std::string("setsockopt(SO_ATTACH_FILTER): ") + std::strerror(refused));
    }
    guard.capture = nullptr;
    return PcapRecord(capture, key);
}

// ---------------------------------------------------------------------------
// PcapWrapper

PcapWrapper::PcapWrapper(PcapPoolPtr pool) : pool_(std::move(pool)) {}

PcapRecord PcapWrapper::acquire(const std::string& device, bool promiscuous, unsigned long timeout,
                                const CaptureSize& size) {
    return pool_->acquire(device, promiscuous, timeout, size);
}

void PcapWrapper::release(PcapRecord record) { pool_->release(std::move(record)); }

int PcapWrapper::datalink(const PcapRecord& record) { return pcap_datalink(record.get()); }

int PcapWrapper::stats(const PcapRecord& record, pcap_stat* statistics) { return pcap_stats(record.get(), statistics); }

int PcapWrapper::next(const PcapRecord& record, pcap_pkthdr** header, const u_char** data) {
    const int result = pcap_next_ex(record.get(), header, data);
    if (result == 1) {
        return 1;
    }
    return result == 0 ? 0 : -1;
}

std::string PcapWrapper::getError(const PcapRecord& record) { return pcap_geterr(record.get()); }

void PcapWrapper::freeCode(bpf_program* program) { pcap_freecode(program); }

int PcapWrapper::getSelectableFd(const PcapRecord& record) {
    const int fd = pcap_get_selectable_fd(record.get());
    if (fd == -1) {
        throw PcapException(std::string("pcap_get_selectable_fd: ") + pcap_geterr(record.get()));
    }
    return fd;
}

const timeval* PcapWrapper::getRequiredSelectTimeout(const PcapRecord& record) {
    return pcap_get_required_select_timeout(record.get());
}

int PcapWrapper::compile(const PcapRecord& record, bpf_program* program, const std::string& filter, bool optimise,
                         bpf_u_int32 netmask) {
    std::lock_guard<std::mutex> guard(compileLock);
    const int result = pcap_compile(record.get(), program, filter.c_str(), optimise ? 1 : 0, netmask);
    if (result == -1) {
        throw PcapException(std::string("pcap_compile: ") + pcap_geterr(record.get()));
    }
    return result;
}

int PcapWrapper::setFilter(const PcapRecord& record, bpf_program* program) {
    const int result = pcap_setfilter(record.get(), program);
    if (result == -1) {
        throw PcapException(std::string("pcap_setfilter: ") + pcap_geterr(record.get()));
    }
    return result;
}

int PcapWrapper::setNonBlock(const PcapRecord& record, bool nonBlocking) {
    char error[PCAP_ERRBUF_SIZE] = {};
    const int result = pcap_setnonblock(record.get(), nonBlocking ? 1 : 0, error);
    if (result == -1) {
        throw PcapException(std::string("pcap_setnonblock: ") + error);
    }
    return result;
}

} // namespace vx::ravlet::prober
