#include "prober/ProbeTaskExecutor.h"
#include "prober/TaskEngineAccess.h"

#include "asio/AsioFactory.h"
#include "asio/DeadlineTimer.h"
#include "asio/SocketBuffer.h"
#include "net/Connection.h"
#include "net/RouteFactory.h"
#include "prober/CountedDatagramSender.h"
#include "prober/SanityCheck.h"
#include "utils/Logging.h"
#include "utils/TimeUtils.h"
#include "vx/util/CrashHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

const time_duration ProbeTaskExecutor::DISPATCH_DELAY = boost::posix_time::milliseconds(200);
const time_duration ProbeTaskExecutor::WATCHDOG_PERIOD = boost::posix_time::seconds(60);

namespace {

std::atomic<bool> standaloneMode{false};

// The executor whose event loop the calling thread runs, if any.
thread_local const ProbeTaskExecutor* loopOwner = nullptr;

struct LoopThreadMark {
    explicit LoopThreadMark(const ProbeTaskExecutor* owner) { loopOwner = owner; }
    ~LoopThreadMark() { loopOwner = nullptr; }
};

// The engines whose runProbeTaskInline the calling thread is inside: one
// engine's inline start may run another's.
thread_local std::vector<const ProbeTaskExecutor*> inlineStarts;

struct InlineStartMark {
    explicit InlineStartMark(const ProbeTaskExecutor* engine) { inlineStarts.push_back(engine); }
    ~InlineStartMark() { inlineStarts.pop_back(); }
};

// Said once the loop's threads run, not before: a start the system refuses says nothing of it.
void logStarted(const log4cxx::LoggerPtr& logger, int threadCount) {
    LOG4CXX_INFO(logger, "ProbeTaskExecutor started with " << threadCount << " threads.");
}

} // namespace

// ---------------------------------------------------------------------------
// Set-up and threads

ProbeTaskExecutor::ProbeTaskExecutor(const log4cxx::LoggerPtr& logger, int threadCount, int deadlineMinutes,
                                     bool captureOnAnyInterface, IRawSenderPtr rawSender)
    : pcapPool_(std::make_shared<PcapPool>()), servicesToken_(std::make_shared<char>(0)),
      services_(servicesToken_, this), pcapWrapper_(std::make_shared<PcapWrapper>(pcapPool_)),
      captureOnAnyInterface_(captureOnAnyInterface),
      rawSender_(rawSender ? std::move(rawSender) : std::make_shared<RawSender>()), threadCount_(threadCount),
      logger_(logger), sanityLogger_(log4cxx::Logger::getLogger("vx.sanity")),
      watchdog_(
          logger_, tasks_, *this,
          boost::posix_time::microseconds(static_cast<int64_t>(static_cast<uint32_t>(deadlineMinutes)) * 60000000),
          WATCHDOG_PERIOD, [] { return isStandaloneMode(); }) {
    asio::DeadlineTimer::setTimerCompensation(false);
    serverTaskFactory_ = defaultServerTaskFactory();
}

ProbeTaskExecutor::~ProbeTaskExecutor() {
    shutDownLoop();
    // No handler runs any more. Tasks may outlive the executor (their owners
    // hold them): take back what they hold of it.
    for (const auto& task : tasks_.takeAll()) {
        detachTask(task);
    }
    // Threads of the host (a rendezvous client's callbacks, say) reach the
    // engine through the services they take from a task. From here on none
    // can take them; one that took them a moment ago may still be inside a
    // call, and the members it uses must stay until it has returned.
    const std::weak_ptr<void> inUse = servicesToken_;
    services_.reset();
    servicesToken_.reset();
    for (int waitedMs = 0; !inUse.expired(); ++waitedMs) {
        if (waitedMs == 5000) {
            LOG4CXX_WARN(logger_, "ProbeTaskExecutor destroyed while its services are still held; waiting");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Here, on the thread that destroys the executor, not on the one whose post was refused.
    std::unordered_set<ProbeTaskPtr> refused;
    {
        std::lock_guard<std::mutex> lock(refusedMutex_);
        refused.swap(refusedTasks_);
    }
}

void ProbeTaskExecutor::detachTask(const ProbeTaskPtr& task) {
    for (auto& entry : TaskEngineAccess::pcapHandles(*task)) {
        entry.second->close();
    }
    TaskEngineAccess::pcapHandles(*task).clear();
    CaptureDispatch::dropInFlight(task);
    task->cancelHardDeadline();
}

void ProbeTaskExecutor::start() {
    if (executorThread_) {
        throw std::logic_error("ProbeTaskExecutor::start called twice");
    }
    ownThread_ = true;
    try {
        executorThread_ = std::make_shared<std::thread>([this] { run(); });
    } catch (const std::system_error&) {
        // Refused by the system (a limit of tasks): nothing was started.
        ownThread_ = false;
        std::lock_guard<std::mutex> lock(startMutex_);
        startFailure_ = std::current_exception();
        throw;
    }
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(startMutex_);
        startCondition_.wait(lock, [this] { return started_ || startFailure_; });
        failure = startFailure_;
    }
    if (failure) {
        // run() has joined the loop threads it started; the executor thread
        // is joined here and the loop ended, so that nothing of the engine
        // runs once the owner hears of it.
        shutDownLoop();
        std::rethrow_exception(failure);
    }
}

void ProbeTaskExecutor::run() {
    factory_ = createAsioFactory();
    const auto routeFactory = std::make_shared<net::RouteFactory>(logger_);
    ioService_ = createIoService();
    executorStrand_ = createStrand();
    const asio::IWorkPtr work = createWork();
    dispatchTimer_ = createTimer();
    const auto makeTimer = [factory = factory_, ioService = ioService_] {
        return factory->createDeadlineTimer(ioService);
    };
    {
        // The parts reach each other; of the executor they take only its
        // clock and its posts to a task's strand.
        std::lock_guard<std::mutex> lock(loopMutex_);
        connectionFactory_ = std::make_shared<ConnectionFactory>(logger_, factory_, ioService_, routeFactory);
        pcapHandleFactory_ =
            std::make_shared<PcapHandleFactory>(pcapWrapper_, factory_, ioService_, captureOnAnyInterface_);
        captureDispatch_ = std::make_shared<CaptureDispatch>(
            [handles = pcapHandleFactory_](const ProbeTaskPtr& task, const std::string& filter) {
                return handles->createPcapHandle(task, filter);
            },
            *stats_);
        const auto postToTask = [this](const ProbeTaskPtr& task, boost::function<void()> fn) {
            postToTaskStrand(task, std::move(fn));
        };
        probeSender_ = std::make_shared<ProbeSender>(makeTimer, *captureDispatch_, *stats_, *this, rawSender_);
        periodicSender_ = std::make_shared<PeriodicSender>(
            logger_, makeTimer, executorStrand_, *this, postToTask,
            [sender = probeSender_](const asio_lifetime_t& binding, PacketEntry& entry, bool capture) {
                sender->executePacketSending(binding, entry, capture, boost::system::error_code());
            },
            [captures = captureDispatch_](const ProbeTaskPtr& task) { captures->acquirePcapHandle(task); });
        ringSender_ = std::make_shared<RingSender>(
            makeTimer, *this,
            [sender = probeSender_](const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& sendTime,
                                    int errorNumber) { sender->callPacketSent(task, packet, sendTime, errorNumber); });
        socketIo_ = std::make_shared<TaskSocketIo>(factory_, ioService_);
        timers_ = std::make_shared<TaskTimers>(makeTimer);
        serverTasks_ = std::make_shared<ServerTaskRegistry>(
            logger_, *this, makeTimer, executorStrand_,
            [this](const ProbeTaskPtr& task, boost::function<void()> after) { endTask(task, std::move(after)); },
            serverTaskFactory_, isStandaloneMode());
        loopReady_ = true;
    }
    watchdog_.arm(makeTimer, executorStrand_);
    // Tasks added before the loop existed start without the dispatch delay.
    dispatchPendingTasks(boost::system::error_code());

    if (threadCount_ < 2) {
        // This thread is the loop's: it runs from here on.
        logStarted(logger_, threadCount_);
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            started_ = true;
        }
        startCondition_.notify_all();
        LoopThreadMark mark(this);
        try {
            ioService_->run();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "EXCEPTION: " << e.what());
            LOG4CXX_ERROR(logger_, "Stats: " << *stats_);
            std::abort();
        }
    } else {
        std::vector<std::thread> workers;
        workers.reserve(static_cast<std::size_t>(threadCount_));
        try {
            for (int i = 0; i < threadCount_; ++i) {
                // An exception that escapes a worker's loop ends the process.
                workers.emplace_back([this] {
                    LoopThreadMark mark(this);
                    ioService_->run();
                });
            }
        } catch (const std::system_error&) {
            // A thread the system refuses (a limit of tasks): the loop never
            // runs short-handed. The workers already started leave it and are
            // joined, the loop ends, and the owner gets the error: start()
            // ends the loop once it has joined this thread; a host that runs
            // run() itself gets it from here, the loop ended.
            ioService_->stop();
            for (auto& worker : workers) {
                worker.join();
            }
            {
                std::lock_guard<std::mutex> lock(startMutex_);
                startFailure_ = std::current_exception();
                loopLeft_ = true;
            }
            startCondition_.notify_all();
            if (ownThread_) {
                return;
            }
            shutDownLoop();
            throw;
        }
        logStarted(logger_, threadCount_);
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            started_ = true;
        }
        startCondition_.notify_all();
        LoopThreadMark mark(this);
        for (auto& worker : workers) {
            worker.join();
        }
    }
    LOG4CXX_INFO(logger_, "ProbeTaskExecutor finished; Stats: " << *stats_);
    if (stats_->packetsMalformed.load() != 0) {
        LOG4CXX_INFO(logger_, "Malformed packets dropped: " << stats_->packetsMalformed.load());
    }
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        loopLeft_ = true;
    }
    startCondition_.notify_all();
}

asio::IIoServicePtr ProbeTaskExecutor::readyIoService() {
    std::lock_guard<std::mutex> lock(loopMutex_);
    return loopReady_ ? ioService_ : asio::IIoServicePtr();
}

void ProbeTaskExecutor::stop() {
    // A stop waits for every task and joins the loop threads: on a loop
    // thread (a task's handler, a callback of the engine) it would wait for
    // the very handler it runs in. Refused before anything is ended, so that
    // the host may go on with the engine and stop it from a thread of its own.
    if (loopOwner == this) {
        throw std::logic_error("ProbeTaskExecutor::stop called on one of the executor's own event-loop threads, "
                               "which it would wait for");
    }
    // A host's thread inside runProbeTaskInline runs the start of a task
    // that is running: a stop there would wait for that very task.
    if (std::find(inlineStarts.begin(), inlineStarts.end(), this) != inlineStarts.end()) {
        throw std::logic_error("ProbeTaskExecutor::stop called inside the start of a task that this thread runs "
                               "inline (runProbeTaskInline), which it would wait for");
    }
    // A server task runs until its last client is removed: an owner that
    // stops the engine is done with them, so they end first.
    ServerTaskRegistryPtr registry;
    {
        std::lock_guard<std::mutex> lock(loopMutex_);
        registry = loopReady_ ? serverTasks_ : nullptr;
    }
    if (registry) {
        registry->removeAllServerTasks();
    }
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        refused = static_cast<bool>(startFailure_);
    }
    // After a start the system refused, the tasks added before never run:
    // waiting for them would never end.
    if (!refused) {
        tasks_.waitUntilIdle();
    }
    shutDownLoop();
    // The loop never runs again: what the tasks gave back is of no more use.
    // Closed now, the captures no longer see every frame of their devices
    // (the closing segments of the owner's connections among them).
    pcapPool_->closeIdle();
}

void ProbeTaskExecutor::shutDownLoop() {
    if (loopOwner == this) {
        // Joining from inside the loop cannot work, and destroying the loop
        // under its own thread would pull the ground from under it.
        vx::util::CrashHandler::fatalAbort(
            logger_, "ProbeTaskExecutor stopped or destroyed on one of its own event-loop threads", {});
    }
    const auto ioService = readyIoService();
    if (!ioService) {
        return; // run() has not made the loop
    }
    // A second caller waits here until the first has ended the loop, and finds it ended.
    std::lock_guard<std::mutex> stopping(stopMutex_);
    ioService->stop();
    if (executorThread_ && executorThread_->joinable()) {
        executorThread_->join();
    }
    {
        // A host that calls run() itself: its thread leaves the loop once stopped.
        std::unique_lock<std::mutex> lock(startMutex_);
        startCondition_.wait(lock, [this] { return loopLeft_; });
    }
    // From here on a connection is refused alike for every kind; loop
    // threads, all joined, never see it.
    loopEnding_ = true;
    // No thread runs the loop, and none will: what is queued or pending on
    // it would never run. Destroyed here, it lets go of what it holds (a
    // task, a socket handed over) now, not when the last object made on the
    // loop goes; and a post from now on is refused instead of kept.
    ioService->shutDown();
}

void ProbeTaskExecutor::setStandaloneMode(bool standalone) { standaloneMode = standalone; }

bool ProbeTaskExecutor::isStandaloneMode() { return standaloneMode; }

void ProbeTaskExecutor::setTimerCompensation(bool on) { asio::DeadlineTimer::setTimerCompensation(on); }

// ---------------------------------------------------------------------------
// Small services

asio::IAsioFactoryPtr ProbeTaskExecutor::createAsioFactory() { return std::make_shared<asio::AsioFactory>(); }

asio::IIoServicePtr ProbeTaskExecutor::createIoService() { return factory_->createIoService(); }

asio::IStrandPtr ProbeTaskExecutor::createStrand() { return factory_->createStrand(ioService_); }

asio::IWorkPtr ProbeTaskExecutor::createWork() { return factory_->createWork(ioService_); }

asio::IDeadlineTimerPtr ProbeTaskExecutor::createTimer() { return factory_->createDeadlineTimer(ioService_); }

time_duration ProbeTaskExecutor::wallClockNow() { return utils::wallClockNow(); }

time_duration ProbeTaskExecutor::monotonicNow() { return utils::monotonicNow(); }

const asio::IStrandPtr& ProbeTaskExecutor::strandOf(const ProbeTaskPtr& task, const char* operation) {
    const auto& strand = TaskEngineAccess::strand(*task);
    if (!strand) {
        throw std::logic_error(std::string("ProbeTaskExecutor::") + operation + ": task " + task->getType() +
                               " has not been launched");
    }
    return strand;
}

bool ProbeTaskExecutor::postToTaskStrand(const ProbeTaskPtr& task, boost::function<void()> fn) {
    const auto& strand = strandOf(task, "postToTaskStrand");
    if (ioService_->post(strand->wrapCallback(TaskEngineAccess::checkedOnStrand(task, "posted call", std::move(fn))))) {
        return true;
    }
    // The loop has ended. The caller may hold the task only for this post.
    std::lock_guard<std::mutex> lock(refusedMutex_);
    refusedTasks_.insert(task);
    return false;
}

void ProbeTaskExecutor::requireLoop(const char* operation) {
    if (!readyIoService()) {
        throw std::logic_error(std::string("ProbeTaskExecutor::") + operation +
                               " called before the executor was started");
    }
}

void ProbeTaskExecutor::refuseAfterStop(const char* operation) {
    if (loopEnding_.load()) {
        throw std::logic_error(std::string("ProbeTaskExecutor::") + operation +
                               " called after the executor was stopped");
    }
}

// ---------------------------------------------------------------------------
// Tasks in and out (the sets are TaskQueue's)

std::shared_ptr<ProbeTaskExecutor::TaskEntry> ProbeTaskExecutor::createTaskEntry(const ProbeTaskPtr& task) {
    noTaskSinceEnd_ = false;
    auto entry = std::make_shared<TaskEntry>();
    if (!isStandaloneMode() || task->getLogger().logger->isTraceEnabled()) {
        task->appendLogPrefix("{" + task->getType() + "," + std::to_string(entry->id) + "} ");
    }
    return entry;
}

void ProbeTaskExecutor::addProbeTask(const ProbeTaskPtr& task) {
    tasks_.addPending(task, createTaskEntry(task));
    // Queued first: a loop not ready yet finds the task at its first dispatch.
    if (readyIoService()) {
        // The dispatch timer is touched on the executor strand only.
        ioService_->post(executorStrand_->wrapCallback([this] { armDispatchTimer(); }));
    }
}

void ProbeTaskExecutor::addProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) {
    task->setOnDone(std::move(onDone));
    addProbeTask(task);
}

void ProbeTaskExecutor::armDispatchTimer() {
    time_duration delay = DISPATCH_DELAY;
    dispatchTimer_->expiresFromNow(delay);
    dispatchTimer_->asyncWait(executorStrand_->wrapWaitHandler(
        [this](const boost::system::error_code& error) { dispatchPendingTasks(error); }));
}

void ProbeTaskExecutor::dispatchPendingTasks(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    std::vector<ProbeTaskPtr> launch;
    if (!tasks_.tryTakePending(launch)) {
        // Never block a loop thread behind the owner: try again later.
        armDispatchTimer();
        return;
    }
    for (const auto& task : launch) {
        launchTask(task);
    }
}

TaskEngineAccess::FirstStep ProbeTaskExecutor::prepareTask(const ProbeTaskPtr& task) {
    // Counted before it is bound: once bound, an end on another thread may complete it.
    tasks_.countServerTask(task);
    return TaskEngineAccess::attach(*task, services_, createStrand());
}

void ProbeTaskExecutor::launchTask(const ProbeTaskPtr& task) {
    const TaskEngineAccess::FirstStep step = prepareTask(task);
    postToTaskStrand(task, [this, task, step] { runFirstStep(task, step, false); });
}

void ProbeTaskExecutor::runFirstStep(const ProbeTaskPtr& task, TaskEngineAccess::FirstStep step, bool inlineStart) {
    TaskEngineAccess::runFirstStep(
        task, step, inlineStart, [this](const ProbeTaskPtr& done) { taskIsDone(done); },
        [this](const ProbeTaskPtr& ended) { runEngineEnd(ended); });
}

void ProbeTaskExecutor::addSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) {
    startSubTask(parent, child, std::move(onDone), false);
}

void ProbeTaskExecutor::runSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone) {
    startSubTask(parent, child, std::move(onDone), true);
}

void ProbeTaskExecutor::startSubTask(const ProbeTaskPtr& parent, const ProbeTaskPtr& child, TaskDoneCallback onDone,
                                     bool now) {
    const auto& strand = strandOf(parent, now ? "runSubTask" : "addSubTask");
    child->setOnDone(
        strand->wrapTaskHandler(TaskEngineAccess::checkedOnStrand(parent, "sub-task done", std::move(onDone))));
    if (now) {
        runProbeTaskNow(child);
    } else {
        addProbeTask(child);
    }
    // A parent being ended by the engine (its end is queued behind the
    // handler adding this) takes the child with it: the stop that ends it
    // may have taken stock before the child existed.
    if (TaskEngineAccess::isEndRequested(*parent)) {
        endTask(child);
    }
}

void ProbeTaskExecutor::runProbeTask(const ProbeTaskPtr& task, TaskDoneCallback onDone) {
    task->setOnDone(std::move(onDone));
    runProbeTaskNow(task);
}

void ProbeTaskExecutor::runProbeTaskNow(const ProbeTaskPtr& task) {
    if (!readyIoService()) {
        // Before the loop exists, run()'s first dispatch starts it without delay.
        addProbeTask(task);
        return;
    }
    tasks_.addRunning(task, createTaskEntry(task));
    launchTask(task);
}

void ProbeTaskExecutor::runProbeTaskInline(const ProbeTaskPtr& task, TaskDoneCallback onDone) {
    if (!readyIoService()) {
        throw std::logic_error("ProbeTaskExecutor::runProbeTaskInline before the executor started");
    }
    const auto entry = createTaskEntry(task);
    task->setOnDone(std::move(onDone));
    tasks_.addRunning(task, entry);
    const InlineStartMark mark(this);
    runFirstStep(task, prepareTask(task), true);
}

void ProbeTaskExecutor::finishAllTasks() {
    ++allTasksEnded_;
    noTaskSinceEnd_ = true;
    // A task may add a sub-task between the stock-taking and the request of
    // its own end; another look finds it. One added after that request is
    // ended as it is added (addSubTask).
    bool ended = true;
    while (ended) {
        ended = false;
        for (const auto& task : tasks_.queuedAndRunning()) {
            if (!TaskEngineAccess::isEndRequested(*task)) {
                endTask(task);
                ended = true;
            }
        }
    }
    if (const auto periodic = readyIoService() ? periodicSender_ : nullptr) {
        periodic->clear();
    }
}

void ProbeTaskExecutor::endTask(const ProbeTaskPtr& task, boost::function<void()> after) {
    if (after) {
        std::lock_guard<std::mutex> lock(endsMutex_);
        afterEnds_[task].push_back(std::move(after));
    }
    if (TaskEngineAccess::requestEnd(*task)) {
        // Launched: on its strand, in turn with its own handlers.
        postToTaskStrand(task, [this, task] { runEngineEnd(task); });
    } else if (readyIoService() && tasks_.takePending(task)) {
        // Queued: launched now, with the end as its first step.
        launchTask(task);
    }
    // Otherwise a dispatch launches it (now, or run()'s first one), and
    // its first step is the end.
}

void ProbeTaskExecutor::runEngineEnd(const ProbeTaskPtr& task) {
    TaskEngineAccess::endByEngine(*task);
    std::vector<boost::function<void()>> afters;
    {
        std::lock_guard<std::mutex> lock(endsMutex_);
        const auto found = afterEnds_.find(task);
        if (found != afterEnds_.end()) {
            afters.swap(found->second);
            afterEnds_.erase(found);
        }
    }
    for (const auto& after : afters) {
        after();
    }
}

void ProbeTaskExecutor::taskIsDone(ProbeTaskPtr task) {
    const bool running = tasks_.isRunning(task);
    // Task code (its type, its result's texts) runs outside the lock. The
    // task's guard lets exactly one call end it.
    if (!running || !task->setIsFinished()) {
        throw std::runtime_error("Task " + task->getType() + " calling taskIsDone twice.");
    }

    const auto& log = task->getLogger();
    uint32_t received = 0;
    uint32_t dropped = 0;
    if (captureDispatch_->getPcapStats(task, received, dropped) && dropped != 0) {
        LOG4CXX_WARN(log.logger, log.prefix << "Pcap dropped " << dropped << " packets (out of " << (received + dropped)
                                            << " packets).");
    }
    for (auto& handle : TaskEngineAccess::pcapHandles(*task)) {
        if (!handle.second->getReadError().empty()) {
            LOG4CXX_WARN(log.logger, log.prefix << "Pcap read failed: " << handle.second->getReadError());
        }
        handle.second->close();
    }
    TaskEngineAccess::pcapHandles(*task).clear();
    // Its reply time-outs are of no use any more.
    CaptureDispatch::dropInFlight(task);
    if (log.logger->isDebugEnabled()) {
        LOG4CXX_DEBUG(log.logger, log.prefix << "Pcap handles available/allocated: " << pcapPool_->getAvailableCount()
                                             << "/" << pcapPool_->getAllocatedCount());
    }
    task->cancelHardDeadline();
    // Its own periodic series end with it.
    periodicSender_->dropTaskSchedules(task);

    // The result is final before anyone can see the task as done.
    processSanityCheck(task, task->getResults());

    TaskDoneCallback onDone = task->getOnDone();
    // The callback often holds the parent task, which holds this one: let go.
    task->setOnDone(TaskDoneCallback());
    // Kept for the owner to collect only without a callback.
    const bool idle = tasks_.complete(task, !onDone);
    const bool stopLoop = !ownThread_ && idle;
    if (onDone) {
        onDone(task);
    }
    if (stopLoop) {
        // A host runs run() itself: the loop ends with the last task.
        ioService_->stop();
    }
}

std::shared_ptr<ProbeTaskExecutor::TaskEntry> ProbeTaskExecutor::getTaskEntry(const ProbeTaskPtr& task) {
    return tasks_.getEntry(task);
}

uint16_t ProbeTaskExecutor::getTaskId(const ProbeTaskPtr& task) { return tasks_.getTaskId(task); }

void ProbeTaskExecutor::waitForProbeTask(const ProbeTaskPtr& task) { tasks_.waitFor(task); }

std::set<ProbeTaskPtr>::const_iterator ProbeTaskExecutor::waitForAnyProbeTask(const std::set<ProbeTaskPtr>& tasks) {
    return tasks_.waitForAny(tasks);
}

// ---------------------------------------------------------------------------
// Task timers

asio::IDeadlineTimerPtr ProbeTaskExecutor::scheduleTaskTimeout(const ProbeTaskPtr& task, const time_duration& delay,
                                                               int timerId) {
    return timers_->scheduleTaskTimeout(task, delay, timerId);
}

asio::IDeadlineTimerPtr ProbeTaskExecutor::scheduleTaskCallback(const ProbeTaskPtr& task, const time_duration& delay,
                                                                boost::function<void()> callback) {
    return timers_->scheduleTaskCallback(task, delay, std::move(callback));
}

asio::IDeadlineTimerPtr ProbeTaskExecutor::scheduleCaptureTimeout(const ProbeTaskPtr& task,
                                                                  const time_duration& timeout) {
    return timers_->scheduleCaptureTimeout(task, timeout);
}

// ---------------------------------------------------------------------------
// Probes and captures

void ProbeTaskExecutor::sendTaskPacket(const ProbeTaskPtr& task, const PacketPtr& packet, const time_duration& timeout,
                                       bool capture, const BeforeSendHook& beforeSend) {
    requireLoop("sendTaskPacket");
    probeSender_->sendTaskPacket(task, packet, timeout, capture, beforeSend);
}

void ProbeTaskExecutor::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                                            const time_duration& delay, const BeforeSendHook& beforeSend) {
    requireLoop("sendTaskPacketAfter");
    probeSender_->sendTaskPacketAfter(task, packet, delay, beforeSend);
}

void ProbeTaskExecutor::sendTaskPacketAfter(const ProbeTaskPtr& task, const PacketPtr& packet,
                                            const time_duration& delay, const time_duration& timeout,
                                            const BeforeSendHook& beforeSend) {
    requireLoop("sendTaskPacketAfter");
    probeSender_->sendTaskPacketAfter(task, packet, delay, timeout, beforeSend);
}

void ProbeTaskExecutor::reserveCaptures(const std::shared_ptr<net::Connection>& connection, std::size_t count) {
    const std::string device = PcapHandleFactory::captureDevice(captureOnAnyInterface_, connection);
    // An end of every task meanwhile (the owner is stopping) makes the rest useless.
    const uint64_t ends = allTasksEnded_.load();
    if (noTaskSinceEnd_.load()) {
        // Every task was told to end and none came since (a stop during the
        // owner's set-up): no task will need these.
        return;
    }
    try {
        pcapPool_->reserve(device, false, 0, count, CaptureSize(),
                           [this, ends] { return allTasksEnded_.load() == ends; });
    } catch (const PcapException& e) {
        LOG4CXX_DEBUG(logger_,
                      "Reserved " << pcapPool_->getAvailableCount() << " of " << count << " captures: " << e.what());
    }
}

CaptureDispatch& ProbeTaskExecutor::getCaptureDispatch() {
    requireLoop("getCaptureDispatch");
    return *captureDispatch_;
}

void ProbeTaskExecutor::startPacketCapture(const ProbeTaskPtr& task) {
    requireLoop("startPacketCapture");
    captureDispatch_->startPacketCapture(task);
}

bool ProbeTaskExecutor::stopPacketCapture(const ProbeTaskPtr& task, const std::string& filter) {
    requireLoop("stopPacketCapture");
    return captureDispatch_->stopPacketCapture(task, filter);
}

bool ProbeTaskExecutor::getPcapStats(const ProbeTaskPtr& task, uint32_t& received, uint32_t& dropped) {
    requireLoop("getPcapStats");
    return captureDispatch_->getPcapStats(task, received, dropped);
}

// ---------------------------------------------------------------------------
// Periodic and ring sends

void ProbeTaskExecutor::schedulePeriodicPackets(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                                const time_duration& interval, const BeforeSendHook& beforeSend) {
    requireLoop("schedulePeriodicPackets");
    periodicSender_->schedulePeriodicPackets(task, packets, interval, beforeSend);
}

void ProbeTaskExecutor::schedulePeriodicPacketsByTask(const ProbeTaskPtr& task, std::deque<PacketPtr>& packets,
                                                      const time_duration& interval, bool capture,
                                                      const BeforeSendHook& beforeSend) {
    requireLoop("schedulePeriodicPacketsByTask");
    periodicSender_->schedulePeriodicPacketsByTask(task, packets, interval, capture, beforeSend);
}

void ProbeTaskExecutor::cancelPeriodicSending(const ProbeTaskPtr& task, const time_duration& interval) {
    requireLoop("cancelPeriodicSending");
    periodicSender_->cancelPeriodicSending(task, interval);
}

void ProbeTaskExecutor::sendTaskPacketsOnRing(const ProbeTaskPtr& task, const std::vector<PacketPtr>& packets,
                                              int batch, const time_duration& interval,
                                              const BeforeSendHook& beforeSend) {
    requireLoop("sendTaskPacketsOnRing");
    ringSender_->sendTaskPacketsOnRing(task, packets, batch, interval, beforeSend);
}

// ---------------------------------------------------------------------------
// Ordinary sockets

void ProbeTaskExecutor::startTcpAccept(const ProbeTaskPtr& task, const asio::ISocketPtr& listener) {
    socketIo_->startTcpAccept(task, listener);
}

void ProbeTaskExecutor::startSocketTcpRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                           const asio::ISocketPtr& socket,
                                           const std::shared_ptr<asio::SocketBuffer>& buffer, std::size_t size) {
    socketIo_->startSocketTcpRead(task, readTimeout, socket, buffer, size);
}

void ProbeTaskExecutor::startSocketRead(const ProbeTaskPtr& task, const time_duration& readTimeout,
                                        const asio::ISocketPtr& socket,
                                        const std::shared_ptr<asio::SocketBuffer>& buffer, std::size_t size) {
    socketIo_->startSocketRead(task, readTimeout, socket, buffer, size);
}

void ProbeTaskExecutor::startSocketDiscard(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, std::size_t size,
                                           asio::ReadHandler handler) {
    socketIo_->startSocketDiscard(task, socket, size, std::move(handler));
}

void ProbeTaskExecutor::sendSocketPacket(const ProbeTaskPtr& task, const asio::ISocketPtr& socket, PacketPtr packet) {
    socketIo_->sendSocketPacket(task, socket, std::move(packet));
}

void ProbeTaskExecutor::startSocketConnect(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                           const asio::Endpoint& destination, asio::ConnectHandler handler) {
    socketIo_->startSocketConnect(task, socket, destination, std::move(handler));
}

void ProbeTaskExecutor::startSocketHandshake(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                             asio::HandshakeHandler handler) {
    socketIo_->startSocketHandshake(task, socket, std::move(handler));
}

void ProbeTaskExecutor::startSocketSendTo(const ProbeTaskPtr& task, const asio::ISocketPtr& socket,
                                          const asio::Endpoint& destination, const void* data, std::size_t size,
                                          asio::WriteHandler handler) {
    // Counted as the socket reports it, also when the task has ended since.
    socketIo_->startSocketSendTo(
        task, socket, destination, data, size,
        [stats = stats_, overhead = datagramOverhead(destination),
         handler = std::move(handler)](const boost::system::error_code& error, std::size_t bytes) {
            countDatagramSent(*stats, error, bytes, overhead);
            handler(error, bytes);
        });
}

std::shared_ptr<asio::SocketBuffer> ProbeTaskExecutor::createSocketBuffer(const std::weak_ptr<asio::ISocket>& socket,
                                                                          const asio::Endpoint& peer,
                                                                          std::size_t size) {
    return TaskSocketIo::createSocketBuffer(socket, peer, size);
}

asio::IDatagramSenderPtr ProbeTaskExecutor::createDatagramSender(const asio::ISocketPtr& socket,
                                                                 const asio::Endpoint& destination,
                                                                 std::size_t maxBatch, bool connected) {
    requireLoop("createDatagramSender");
    return std::make_shared<CountedDatagramSender>(
        factory_->createDatagramSender(socket, destination, maxBatch, connected), stats_,
        datagramOverhead(destination));
}

// ---------------------------------------------------------------------------
// Server tasks

const ServerTaskRegistryPtr& ProbeTaskExecutor::serverTaskRegistry(const char* operation) {
    requireLoop(operation);
    return serverTasks_;
}

void ProbeTaskExecutor::setServerTaskFactory(ServerTaskRegistry::ServerTaskFactory factory) {
    std::lock_guard<std::mutex> lock(loopMutex_);
    serverTaskFactory_ = factory;
    if (serverTasks_) {
        serverTasks_->setServerTaskFactory(std::move(factory));
    }
}

void ProbeTaskExecutor::addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) {
    serverTaskRegistry("addServerProbeTask")->addServerProbeTask(params, logger);
}

void ProbeTaskExecutor::notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) {
    serverTaskRegistry("notifyServerProbeTaskAllowedAgentsChange")->notifyServerProbeTaskAllowedAgentsChange(params);
}

void ProbeTaskExecutor::removeServerProbeTask(const ServerProbeTaskParameters& params, const time_duration& delay) {
    serverTaskRegistry("removeServerProbeTask")->removeServerProbeTask(params, delay);
}

IProbeTaskExecutor::ServerTaskResults
ProbeTaskExecutor::getServerProbeTaskResults(const ServerProbeTaskParameters& params) {
    return serverTaskRegistry("getServerProbeTaskResults")->getServerProbeTaskResults(params);
}

void ProbeTaskExecutor::waitForServerProbeTask(const ServerProbeTaskParameters& params) {
    serverTaskRegistry("waitForServerProbeTask")->waitForServerProbeTask(params);
}

void ProbeTaskExecutor::getServerProbeTask(const ServerProbeTaskParameters& params,
                                           const boost::function<void(ServerTask&)>& fn) {
    serverTaskRegistry("getServerProbeTask")->getServerProbeTask(params, fn);
}

// ---------------------------------------------------------------------------
// Connections and routes

ConnectionFactoryPtr ProbeTaskExecutor::getConnectionFactory() {
    std::lock_guard<std::mutex> lock(loopMutex_);
    return loopReady_ ? connectionFactory_ : nullptr;
}

std::shared_ptr<net::Connection> ProbeTaskExecutor::createConnection(const net::ConnectionParameters& params) {
    requireLoop("createConnection");
    // Of every kind alike: a connection without a socket of its own (ICMP)
    // would be of no use either, with no loop to run its tasks.
    refuseAfterStop("createConnection");
    try {
        return connectionFactory_->createConnection(params);
    } catch (const std::exception&) {
        // A stop meanwhile refuses the socket's opening: say so, not that the interface failed.
        refuseAfterStop("createConnection");
        throw;
    }
}

void ProbeTaskExecutor::reopenConnectionSocket(std::shared_ptr<net::Connection>& connection, uint16_t localPort) {
    requireLoop("reopenConnectionSocket");
    connectionFactory_->reopenConnectionSocket(connection, localPort);
}

std::shared_ptr<net::RouteFactory> ProbeTaskExecutor::getRouteFactory() {
    const auto factory = getConnectionFactory();
    return factory ? factory->getRouteFactory() : nullptr;
}

std::shared_ptr<net::Route> ProbeTaskExecutor::createRoute(const boost::asio::ip::address& destination) {
    requireLoop("createRoute");
    return connectionFactory_->createRoute(destination);
}

// ---------------------------------------------------------------------------
// Deadline watchdog and sanity check

void ProbeTaskExecutor::checkProbeTaskDeadlines() { watchdog_.checkDeadlines(); }

void ProbeTaskExecutor::printAllResources() { watchdog_.printResources(); }

void ProbeTaskExecutor::processSanityCheck(const ProbeTaskPtr& task, const std::shared_ptr<ProbeTaskResult>& result) {
    checkResultSanity(sanityLogger_, task, result);
}

void ProbeTaskExecutor::logSanityCheck(const ProbeTaskPtr& task, const std::string& text) {
    logSanityComplaint(sanityLogger_, task, text);
}

} // namespace vx::ravlet::prober
