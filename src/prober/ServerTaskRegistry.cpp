#include "prober/ServerTaskRegistry.h"

#include "net/Connection.h"
#include "prober/IProbeTaskServices.h"

#include <stdexcept>
#include <tuple>
#include <utility>

namespace vx::ravlet::prober {

using boost::posix_time::time_duration;

namespace {

// The bits of the two one-way server types; both fold into one key.
constexpr int32_t ONEWAY_TYPES = ONEWAY_PING | ONEWAY_THROUGHPUT;

} // namespace

bool ServerTaskRegistry::ServerTaskKey::operator<(const ServerTaskKey& other) const {
    return std::tie(type, port, ipv6) < std::tie(other.type, other.port, other.ipv6);
}

bool ServerTaskRegistry::ServerTaskKey::operator==(const ServerTaskKey& other) const {
    return std::tie(type, port, ipv6) == std::tie(other.type, other.port, other.ipv6);
}

ServerTaskRegistry::ServerTaskKey ServerTaskRegistry::makeServerTaskKey(const ServerProbeTaskParameters& params) {
    ServerTaskKey key;
    key.type = (params.serverType & ONEWAY_TYPES) != 0 ? static_cast<uint16_t>(ONEWAY_TYPES)
                                                       : static_cast<uint16_t>(params.serverType & 0xffff);
    key.port = params.listenPort;
    key.ipv6 = params.ipv6;
    return key;
}

void ServerTaskRegistry::DoneSignal::notify() {
    // Taking the mutex orders the notification after a waiter's test.
    { std::lock_guard<std::mutex> lock(mutex); }
    condition.notify_all();
}

ServerTaskRegistry::ServerTaskRegistry(log4cxx::LoggerPtr logger, IProbeTaskExecutor& engine, TimerMaker makeTimer,
                                       asio::IStrandPtr executorStrand, EndTask endTask, ServerTaskFactory factory,
                                       bool standalone)
    : logger_(std::move(logger)), engine_(engine), makeTimer_(std::move(makeTimer)),
      executorStrand_(std::move(executorStrand)), endTask_(std::move(endTask)),
      doneSignal_(std::make_shared<DoneSignal>()), standalone_(standalone), factory_(std::move(factory)) {}

void ServerTaskRegistry::setServerTaskFactory(ServerTaskFactory factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_ = std::move(factory);
}

ServerTaskRegistry::TaskMap::iterator ServerTaskRegistry::findTask(const ServerTaskKey& key) {
    return serverTasks_.find(key);
}

// ---------------------------------------------------------------------------
// Registration

ServerTaskRegistry::Registration ServerTaskRegistry::makeRegistration(const ServerProbeTaskParameters& params) {
    return Registration(makeServerTaskKey(params), params.taskId, params.agentId, params.serverType);
}

void ServerTaskRegistry::addServerProbeTask(const ServerProbeTaskParameters& params, const log4cxx::LoggerPtr& logger) {
    const ServerTaskKey key = makeServerTaskKey(params);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        // Its task would never end, and the engine's stop would wait for it.
        throw std::logic_error("ProbeTaskExecutor::addServerProbeTask called after the executor was stopped");
    }
    auto found = findTask(key);
    if (found != serverTasks_.end() && found->second->isFinished()) {
        // It ended by itself (an abort at its start): it is not ended again,
        // its listening socket goes and the new task below takes its place.
        releaseServerTask(found->second);
        serverTasks_.erase(found);
        found = serverTasks_.end();
    }
    if (found == serverTasks_.end()) {
        found = serverTasks_.emplace(key, createServerTask(params, logger)).first;
    }
    found->second->acceptClient(params.taskId, params.agentId, static_cast<ServerType>(params.serverType));
    // Removals of this registration called before now come to nothing.
    const auto pending = pendingRemovals_.find(makeRegistration(params));
    if (pending != pendingRemovals_.end()) {
        ++pending->second.additions;
    }
}

ServerTaskPtr ServerTaskRegistry::createServerTask(const ServerProbeTaskParameters& params,
                                                   const log4cxx::LoggerPtr& logger) {
    net::ConnectionParameters connectionParams(std::string(), 0, std::string(), nullptr);
    connectionParams.sourcePort = params.listenPort;
    connectionParams.ipv6 = params.ipv6;
    if (params.serverType != ONEWAY_PING && params.serverType != ONEWAY_THROUGHPUT) {
        throw std::runtime_error("Unknown server type");
    }
    if (!factory_) {
        throw std::logic_error("ServerTaskRegistry: no server task factory installed");
    }
    connectionParams.setLayer4Protocol(net::Layer4Protocol::TCP);
    const auto connection = engine_.createConnection(connectionParams);
    const ServerTaskPtr task = factory_(logger, connection, params.connector);
    task->setStandaloneMode(standalone_);
    const auto signal = doneSignal_;
    engine_.addProbeTask(task, [signal](const ProbeTaskPtr&) { signal->notify(); });
    return task;
}

void ServerTaskRegistry::notifyServerProbeTaskAllowedAgentsChange(const ServerProbeTaskParameters& params) {
    if (!params.connector || (params.serverType & ONEWAY_TYPES) == 0) {
        return;
    }
    const ServerTaskKey key = makeServerTaskKey(params);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = findTask(key);
    if (found == serverTasks_.end()) {
        LOG4CXX_WARN(logger_, "Tried notifying a non-existent ServerProbeTask");
        return;
    }
    found->second->notifyAllowedAgentsChange();
}

// ---------------------------------------------------------------------------
// Removal

// The removal takes effect later, on the executor strand, while a
// registration takes effect in the caller's thread: a registration of the
// same client and type called in between would otherwise be undone by the
// removal that came before it. Each removal notes how many registrations of
// its registration had been called when it was; one that finds more when
// its time comes does nothing.
void ServerTaskRegistry::removeServerProbeTask(const ServerProbeTaskParameters& params, const time_duration& delay) {
    const Registration registration = makeRegistration(params);
    uint64_t additions = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PendingRemovals& pending = pendingRemovals_[registration];
        ++pending.count;
        additions = pending.additions;
    }
    const auto timer = makeTimer_();
    time_duration wait = delay;
    timer->expiresFromNow(wait);
    // The registry lives as long as the engine, whose loop runs this handler.
    timer->asyncWait(executorStrand_->wrapWaitHandler(
        [this, params, registration, additions, timer](const boost::system::error_code&) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto pending = pendingRemovals_.find(registration);
            bool calledOff = false;
            if (pending != pendingRemovals_.end()) {
                calledOff = pending->second.additions != additions;
                if (--pending->second.count == 0) {
                    pendingRemovals_.erase(pending);
                }
            }
            if (!calledOff) {
                removeRegistration(params);
            }
        }));
}

void ServerTaskRegistry::executeRemoveServerProbeTask(const ServerProbeTaskParameters& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeRegistration(params);
}

void ServerTaskRegistry::removeRegistration(const ServerProbeTaskParameters& params) {
    const ServerTaskKey key = makeServerTaskKey(params);
    const auto found = findTask(key);
    if (found == serverTasks_.end()) {
        LOG4CXX_WARN(logger_, "Tried removing non-existent ServerProbeTask");
        return;
    }
    const ServerTaskPtr task = found->second;
    task->refuseClient(params.taskId, params.agentId, static_cast<ServerType>(params.serverType));
    if (!task->hasNoClientsLeft()) {
        return;
    }
    serverTasks_.erase(found);
    retireServerTask(task);
}

void ServerTaskRegistry::retireServerTask(const ServerTaskPtr& task) {
    // The key is free from here on, and a registration may come for it at
    // once: the listening socket goes now, so that the new task's connection
    // can bind the port. Its accept loop ends with it; nothing else of the
    // task uses that socket.
    closeListener(task);
    // The rest on its own strand, after the handlers queued there: its
    // capture and socket handlers never see the connection closing under
    // them. The engine's end is the task's abort, which stops its server
    // (ServerProbeTask); a task that ended by itself is not ended again (it
    // stopped its server then), and one still queued never starts. Its end
    // wakes the waiters through the task's completion callback.
    endTask_(task, [task] {
        if (const auto& connection = task->getConnection()) {
            connection->close();
        }
    });
}

void ServerTaskRegistry::removeAllServerTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    TaskMap tasks;
    tasks.swap(serverTasks_);
    for (const auto& entry : tasks) {
        if (entry.second->isFinished()) {
            // It ended by itself: only its sockets are left to close.
            releaseServerTask(entry.second);
            continue;
        }
        retireServerTask(entry.second);
    }
}

void ServerTaskRegistry::closeListener(const ServerTaskPtr& task) {
    if (const auto& connection = task->getConnection()) {
        if (const auto socket = connection->getSocket()) {
            socket->close();
        }
    }
}

void ServerTaskRegistry::releaseServerTask(const ServerTaskPtr& task) {
    if (const auto& connection = task->getConnection()) {
        connection->close();
    }
    task->shutdownServer();
}

// ---------------------------------------------------------------------------
// Results, waiting, access

ServerTaskRegistry::TaskResultVector
ServerTaskRegistry::getServerProbeTaskResults(const ServerProbeTaskParameters& params) {
    const ServerTaskKey key = makeServerTaskKey(params);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = findTask(key);
    if (found == serverTasks_.end()) {
        LOG4CXX_WARN(logger_, "Tried getting results for non-existent ServerProbeTask");
        return TaskResultVector();
    }
    return found->second->takeResults(static_cast<ServerType>(params.serverType), params.taskId);
}

void ServerTaskRegistry::waitForServerProbeTask(const ServerProbeTaskParameters& params) {
    const ServerTaskKey key = makeServerTaskKey(params);
    ServerTaskPtr task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = findTask(key);
        if (found == serverTasks_.end()) {
            LOG4CXX_WARN(logger_, "Tried waiting for non-existent ServerProbeTask");
            return;
        }
        task = found->second;
    }
    // A server task is queued with a completion callback, so the engine never
    // keeps it for waitForProbeTask: wait for the task's own end instead.
    {
        std::unique_lock<std::mutex> lock(doneSignal_->mutex);
        doneSignal_->condition.wait(lock, [&task] { return task->isFinished(); });
    }
    // The engine may have let go of the ended task by now: this thread, the
    // host's, must not be the one to destroy it.
    detail::postHeldTask(ProbeTaskPtr(std::move(task)), [](const ProbeTaskPtr&) {});
}

void ServerTaskRegistry::getServerProbeTask(const ServerProbeTaskParameters& params,
                                            const boost::function<void(ServerTask&)>& fn) {
    const ServerTaskKey key = makeServerTaskKey(params);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = findTask(key);
    if (found == serverTasks_.end()) {
        LOG4CXX_WARN(logger_, "Tried getting a non-existent ServerProbeTask");
        return;
    }
    fn(*found->second);
}

} // namespace vx::ravlet::prober
