#pragma once
// The probe engine: queues tasks, starts each on a strand of its own on the
// event-loop threads, feeds them captured packets through pooled captures,
// runs their timers, finishes them exactly once, checks their results and
// lets the owner wait for them.
//
// Threads: the owner's (construction, start, adding and waiting, stop,
// destruction), the executor thread made by start, and with two or more
// threads that many workers on the same event loop. Every handler of one task
// runs on that task's strand; the executor's own timers (dispatch, deadline
// watchdog) run on the executor strand. The task sets are TaskQueue's, under
// its own lock; loopMutex_ guards what run() makes with the loop (the parts,
// loopReady_) and the server-task factory. Neither is held while task code runs.

#include "asio/Asio.h"
#include "prober/CaptureDispatch.h"
#include "prober/ConnectionFactory.h"
#include "prober/DeadlineWatchdog.h"
#include "prober/EngineStats.h"
#include "prober/IProbeTaskServices.h"
#include "prober/PcapHandle.h"
#include "prober/PcapHandleFactory.h"
#include "prober/PcapPool.h"
#include "prober/PeriodicSender.h"
#include "prober/ProbeSender.h"
#include "prober/ProbeTask.h"
#include "prober/ProbeTaskResult.h"
#include "prober/RawSender.h"
#include "prober/RingSender.h"
#include "prober/ServerTaskRegistry.h"
#include "prober/TaskEngineAccess.h"
#include "prober/TaskQueue.h"
#include "prober/TaskSocketIo.h"
#include "prober/TaskTimers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vx::ravlet::prober {

// The jobs of the engine each have a class of their own, which the executor
// makes once its event loop exists and delegates to: ConnectionFactory
// (connections and routes), ProbeSender (raw sends, retries, reply
// time-outs), PcapHandleFactory (a task's captures), CaptureDispatch (capture
// handles and matching), PeriodicSender (series of probes on a fixed grid),
// RingSender (batches through a task's transmit ring), the four shared with
// the fake engine of the tests, TaskSocketIo (kernel-socket I/O of tasks),
// ServerTaskRegistry (the server tasks a host registers, shared with the
// fake engine too), TaskQueue (the task sets and the owner's waits),
// TaskTimers (the timers a task arms), DeadlineWatchdog (the watchdog and
// the resource line) and the sanity check (SanityCheck, shared with the fake
// engine). What is left here: the threads and the loop, the tasks' way in
// and out (dispatch, launch, completion) and the delegation to the parts.
class ProbeTaskExecutor : public IProbeTaskServices, public std::enable_shared_from_this<ProbeTaskExecutor> {
public:
    /// Per added task: its number and whether it was launched (TaskQueue).
    using TaskEntry = TaskQueue::TaskEntry;

    using Stats = EngineStats;
    using asio_lifetime_t = prober::asio_lifetime_t;

    static const boost::posix_time::time_duration DISPATCH_DELAY;
    static const boost::posix_time::time_duration WATCHDOG_PERIOD;

    /// `deadlineMinutes`: the longest run time the watchdog allows a task.
    /// `rawSender` puts every probe on the wire; empty: the connection's own
    /// raw socket (RawSender). Starts no thread: start() does.
    ProbeTaskExecutor(const log4cxx::LoggerPtr& logger, int threadCount, int deadlineMinutes,
                      bool captureOnAnyInterface, IRawSenderPtr rawSender = nullptr);
    ProbeTaskExecutor(const ProbeTaskExecutor&) = delete;
    ProbeTaskExecutor& operator=(const ProbeTaskExecutor&) = delete;
    /// Stops the event loop and joins its threads without waiting for tasks,
    /// ends the loop (shutDownLoop), then lets go of the tasks and their
    /// captures. Tasks may outlive it, and what they keep that was made on the
    /// loop (timers, sockets) keeps what it needs of the loop. On one of the
    /// loop's threads, which it could not join, it ends the process.
    ~ProbeTaskExecutor() override;

    // --- Set-up and threads.
    /// Starts the executor thread, which starts the loop threads; returns
    /// once the event loop takes work. Call once. A thread the system
    /// refuses throws std::system_error (IProbeTaskExecutor::start).
    void start() override;
    /// Body of the executor thread; a host may call it on a thread of its own
    /// instead of start: the loop then ends when the last task is done. A
    /// loop thread the system refuses: those already started leave the loop
    /// and are joined, the loop ends, and it throws std::system_error.
    void run();
    /// Ends the server tasks, waits until no task is queued or running,
    /// ends the loop for good (shutDownLoop), then closes the captures idle
    /// in the pool, side by side. On one of the loop's threads, and inside
    /// runProbeTaskInline on any thread, it throws std::logic_error before
    /// any of it (IProbeTaskExecutor::stop).
    void stop() override;
    /// The process-wide standalone mode (a program of its own, not an
    /// agent); switch it before start(), whose server-task registry hands it
    /// to every server task it creates.
    static void setStandaloneMode(bool standalone);
    static bool isStandaloneMode();
    static void setTimerCompensation(bool on);

    // --- Tasks in and out.
    void addProbeTask(const ProbeTaskPtr& task) override;
    void addProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) override;
    void runProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) override;
    void runProbeTaskInline(const ProbeTaskPtr& task, TaskDoneCallback onDone) override;
    void waitForProbeTask(const ProbeTaskPtr& task) override;
    /// Blocks until one of the tasks is done; collects it and returns its position.
    std::set<ProbeTaskPtr>::const_iterator waitForAnyProbeTask(const std::set<ProbeTaskPtr>& tasks);
    void runProbeTaskNow(const ProbeTaskPtr& task);
    /// Ends every task the engine holds, queued or running, as endTask
    /// does, sub-tasks their parents add meanwhile too, and drops every
    /// periodic schedule. Returns at once; the owner waits for the tasks as
    /// for any task. Any thread.
    void finishAllTasks();
    /// The engine's own end of one of its tasks: the task base's end step
    /// (the task's abort, so that its result is written by its own step, as
    /// at every end), on the task's strand after the handlers queued there,
    /// then `after` there too. A queued task is launched at once with that
    /// end in place of its start: it never starts. A task that has ended
    /// is not ended again; `after` runs all the same. Any thread.
    void endTask(const ProbeTaskPtr& task, boost::function<void()> after = boost::function<void()>());
    void taskIsDone(ProbeTaskPtr task) override;
    uint16_t getTaskId(const ProbeTaskPtr& task) override;
    /// A finished task's entry while it waits to be collected; a running task's entry.
    std::shared_ptr<TaskEntry> getTaskEntry(const ProbeTaskPtr& task);
    bool postToTaskStrand(const ProbeTaskPtr& task, boost::function<void()> fn) override;
    void addSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) override;
    void runSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) override;

    // --- Clock.
    boost::posix_time::time_duration wallClockNow() override;
    boost::posix_time::time_duration monotonicNow() override;

    // --- Task timers.
    asio::IDeadlineTimerPtr scheduleTaskTimeout(const ProbeTaskPtr& task, const boost::posix_time::time_duration& delay,
                                                int timerId) override;
    asio::IDeadlineTimerPtr scheduleTaskCallback(const ProbeTaskPtr& task,
                                                 const boost::posix_time::time_duration& delay,
                                                 boost::function<void()> callback) override;
    asio::IDeadlineTimerPtr scheduleCaptureTimeout(const ProbeTaskPtr& task,
                                                   const boost::posix_time::time_duration& timeout) override;

    // --- Probes and captures (ProbeSender, CaptureDispatch).
    void sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet,
                        const boost::posix_time::time_duration& timeout, bool capture,
                        const BeforeSendHook& beforeSend) override;
    void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                             const boost::posix_time::time_duration& delay, const BeforeSendHook& beforeSend) override;
    void sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                             const boost::posix_time::time_duration& delay,
                             const boost::posix_time::time_duration& timeout,
                             const BeforeSendHook& beforeSend) override;
    void startPacketCapture(const ProbeTaskPtr& task) override;
    bool stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter) override;
    bool getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped) override;

    // --- Periodic and ring sends (PeriodicSender, RingSender).
    void schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                 const boost::posix_time::time_duration& interval,
                                 const BeforeSendHook& beforeSend) override;
    void schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                       const boost::posix_time::time_duration& interval, bool capture,
                                       const BeforeSendHook& beforeSend) override;
    void cancelPeriodicSending(const ProbeTaskPtr& task, const boost::posix_time::time_duration& interval) override;
    void sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets, int batch,
                               const boost::posix_time::time_duration& interval,
                               const BeforeSendHook& beforeSend) override;

    // --- Ordinary sockets (TaskSocketIo).
    void startTcpAccept(const ProbeTaskPtr& task, const asio::ISocketPtr& listener) override;
    void startSocketTcpRead(const ProbeTaskPtr& task, const boost::posix_time::time_duration& readTimeout,
                            const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                            std::size_t size) override;
    void startSocketRead(const ProbeTaskPtr& task, const boost::posix_time::time_duration& readTimeout,
                         const asio::ISocketPtr& socket, const std::shared_ptr<asio::SocketBuffer>& buffer,
                         std::size_t size) override;
    void startSocketDiscard(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, std::size_t size,
                            asio::ReadHandler handler) override;
    void sendSocketPacket(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, PacketPtr packet) override;
    void startSocketConnect(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, const asio::Endpoint& destination,
                            asio::ConnectHandler handler) override;
    void startSocketHandshake(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                              asio::HandshakeHandler handler) override;
    void startSocketSendTo(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, const asio::Endpoint& destination,
                           const void* data, std::size_t size, asio::WriteHandler handler) override;
    std::shared_ptr<asio::SocketBuffer> createSocketBuffer(const std::weak_ptr<asio::ISocket>& socket,
                                                           const asio::Endpoint& peer, std::size_t size) override;
    asio::IDatagramSenderPtr createDatagramSender(const asio::ISocketPtr& socket, const asio::Endpoint& destination,
                                                  std::size_t maxBatch, bool connected) override;

    // --- Server tasks (ServerTaskRegistry); the registry exists once the loop does.
    /// Makes the server task of a new registry key instead of the default
    /// one-way TCP server (defaultServerTaskFactory); for the keys created after the call.
    void setServerTaskFactory(ServerTaskRegistry::ServerTaskFactory factory);
    void addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) override;
    void notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) override;
    void removeServerProbeTask(const ServerProbeTaskParameters& params,
                               const boost::posix_time::time_duration& delay) override;
    ServerTaskResults getServerProbeTaskResults(const ServerProbeTaskParameters& params) override;
    /// Blocks until the registered task of the parameters' key has ended.
    void waitForServerProbeTask(const ServerProbeTaskParameters& params);
    /// Calls `fn` with the registered task of the parameters' key, under the
    /// registry's lock: `fn` must not call back into the registry.
    void getServerProbeTask(const ServerProbeTaskParameters& params, const boost::function<void(ServerTask&)>& fn);

    // --- Connections and routes (ConnectionFactory).
    std::shared_ptr<net::Connection> createConnection(const net::ConnectionParameters& params) override;
    void reopenConnectionSocket(std::shared_ptr<net::Connection>& connection, uint16_t localPort) override;
    std::shared_ptr<net::RouteFactory> getRouteFactory() override;
    std::shared_ptr<net::Route> createRoute(const boost::asio::ip::address& destination) override;

    // --- Results and the watchdog.
    void processSanityCheck(const ProbeTaskPtr& task, const std::shared_ptr<ProbeTaskResult>& result) override;
    void logSanityCheck(const ProbeTaskPtr& task, const std::string& text) override;
    /// One watchdog pass: a started, non-server task over the deadline ends the process.
    void checkProbeTaskDeadlines();
    /// The resource line, at DEBUG.
    void printAllResources();

    // --- The engine's parts, once the loop exists (else empty), and its counters.
    ConnectionFactoryPtr getConnectionFactory();
    /// Throws std::logic_error before the loop exists.
    CaptureDispatch& getCaptureDispatch();
    const PcapPoolPtr& getPcapPool() const { return pcapPool_; }
    /// Opens up to `count` captures for tasks on `connection`'s device, side
    /// by side, and leaves them in the pool (PcapPool::reserve). Opening one
    /// takes the kernel milliseconds, and it keeps its loop thread meanwhile:
    /// many tasks that open their captures at once would hold every thread
    /// and leave captured replies unread until their time-outs fire. Stops
    /// quietly at the first capture that fails to open (the task that needs
    /// it reports that), and at an end of every task (finishAllTasks) made
    /// meanwhile. Opens none after such an end with no task added since (the
    /// owner was told to stop while it set up its tasks).
    void reserveCaptures(const std::shared_ptr<net::Connection>& connection, std::size_t count);
    const Stats& getStats() const { return *stats_; }
    boost::posix_time::time_duration getTaskDeadline() const { return watchdog_.getDeadline(); }

private:
    static asio::IAsioFactoryPtr createAsioFactory();
    asio::IIoServicePtr createIoService();
    asio::IStrandPtr createStrand();
    asio::IWorkPtr createWork();
    asio::IDeadlineTimerPtr createTimer();
    /// A new entry, and the task's "{type,number} " tag on its log prefix;
    /// every task added comes through here.
    std::shared_ptr<TaskEntry> createTaskEntry(const ProbeTaskPtr& task);
    /// The registry once the loop exists; throws std::logic_error naming `operation` before.
    const ServerTaskRegistryPtr& serverTaskRegistry(const char* operation);
    /// Gives the task its services and strand, and counts a server task;
    /// says what to do with it first.
    TaskEngineAccess::FirstStep prepareTask(const ProbeTaskPtr& task);
    /// Prepares the task and posts its first step on its strand.
    void launchTask(const ProbeTaskPtr& task);
    /// What addSubTask (now false) and runSubTask (now true), the sub-task interface, do.
    void startSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone, bool now);
    /// The task's first step, on its strand (or inline).
    void runFirstStep(const ProbeTaskPtr& task, TaskEngineAccess::FirstStep step, bool inlineStart);
    /// The engine's end of the task and what endTask asked to follow it, on its strand.
    void runEngineEnd(const ProbeTaskPtr& task);
    /// Re-arms the dispatch timer; on the executor strand (or before the loop runs).
    void armDispatchTimer();
    void dispatchPendingTasks(const boost::system::error_code& error);
    /// The event loop once run() has built it, else empty.
    asio::IIoServicePtr readyIoService();
    /// Stops the event loop, joins the executor thread (or waits for a host's
    /// run() to leave the loop), then ends the loop: the handlers still queued
    /// (and the waits still pending) are destroyed uncalled, what they hold let
    /// go here, and later posts are refused. The loop never runs again.
    void shutDownLoop();
    /// Drops what a task holds of the engine (captures, hard deadline); loop threads joined.
    void detachTask(const ProbeTaskPtr& task);
    /// The strand of a launched task; throws std::logic_error for any other.
    const asio::IStrandPtr& strandOf(const ProbeTaskPtr& task, const char* operation);
    /// Throws std::logic_error naming `operation` until the event loop exists.
    void requireLoop(const char* operation);
    /// Throws std::logic_error naming `operation` once the loop's end has begun.
    void refuseAfterStop(const char* operation);

    // Declared first, destroyed last: captures still held anywhere go back to
    // a pool that exists. (What is made on the loop keeps the loop's memory
    // itself: asio::LoopContext.)
    PcapPoolPtr pcapPool_;
    /// What tasks hold of the executor: a pointer to it whose ownership is a
    /// token of its own. A task that locks it keeps the token, not the
    /// executor, so the executor is never destroyed by a task's handler on a
    /// loop thread (which could not join itself); the destructor joins the
    /// loop threads before it lets the token go.
    std::shared_ptr<void> servicesToken_;
    std::shared_ptr<IProbeTaskServices> services_;
    PcapWrapperPtr pcapWrapper_;
    const bool captureOnAnyInterface_;
    const IRawSenderPtr rawSender_;
    const int32_t threadCount_;
    const log4cxx::LoggerPtr logger_;
    const log4cxx::LoggerPtr sanityLogger_;
    // Shared with the datagram senders it makes, which tasks hold.
    const std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();

    asio::IIoServicePtr ioService_;
    asio::IAsioFactoryPtr factory_;
    // Made by run() with the loop; read without the lock once loopReady_ was seen.
    ConnectionFactoryPtr connectionFactory_;
    PcapHandleFactoryPtr pcapHandleFactory_;
    CaptureDispatchPtr captureDispatch_;
    ProbeSenderPtr probeSender_;
    PeriodicSenderPtr periodicSender_;
    RingSenderPtr ringSender_;
    TaskSocketIoPtr socketIo_;
    TaskTimersPtr timers_;
    ServerTaskRegistryPtr serverTasks_;
    asio::IStrandPtr executorStrand_;
    asio::IDeadlineTimerPtr dispatchTimer_;

    /// The task sets, with their own lock.
    TaskQueue tasks_;
    /// Calls of finishAllTasks so far.
    std::atomic<uint64_t> allTasksEnded_{0};
    /// finishAllTasks was called, and no task was added since.
    std::atomic<bool> noTaskSinceEnd_{false};
    /// What endTask asked to run after the engine's end of a task, until it runs.
    std::mutex endsMutex_;
    std::unordered_map<ProbeTaskPtr, std::vector<boost::function<void()>>> afterEnds_;
    /// Reads the task sets; its timer is made on the loop.
    DeadlineWatchdog watchdog_;

    std::mutex loopMutex_;
    /// run() has built the loop objects (guarded by loopMutex_).
    bool loopReady_ = false;
    /// What the registry is made with: the default one unless a host installs another (guarded by loopMutex_).
    ServerTaskRegistry::ServerTaskFactory serverTaskFactory_;

    /// Tasks whose post the ended loop refused (postToTaskStrand), kept until
    /// the executor goes, so that the thread that posted (a host's, a library
    /// client's) is never left holding one last.
    std::mutex refusedMutex_;
    std::unordered_set<ProbeTaskPtr> refusedTasks_;

    /// Serialises the loop's end: stop() on two threads at once, or stop()
    /// and the destruction.
    std::mutex stopMutex_;
    /// The loop's end has begun: what needs the loop is refused from here on.
    std::atomic<bool> loopEnding_{false};

    std::shared_ptr<std::thread> executorThread_;
    /// start() made the executor thread (else a host runs run() itself).
    std::atomic<bool> ownThread_{false};
    bool started_ = false;
    /// Why run() could not start its loop threads (guarded by startMutex_).
    std::exception_ptr startFailure_;
    /// run() has left the loop (guarded by startMutex_).
    bool loopLeft_ = false;
    std::mutex startMutex_;
    std::condition_variable startCondition_;
};

using ProbeTaskExecutorPtr = std::shared_ptr<ProbeTaskExecutor>;

} // namespace vx::ravlet::prober
