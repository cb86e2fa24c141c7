#include "ServerProbeTask.h"

#include "prober/IProbeTaskServices.h"
#include "prober/ProbeTaskExecutor.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vx::ravlet {

namespace {

using Guard = std::lock_guard<utils::SpinLock>;

const ServerProbeTask::ClientKey CATCH_ALL{0, 0};

} // namespace

ServerProbeTask::ServerProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection)
    : prober::ServerTask(logger, std::move(connection)) {
    acceptClient(0, 0, ANY_SERVER_TYPE);
    checkDuplicates_ = false;
    setServerTask(true);
}

void ServerProbeTask::abort(const std::string&) { shutdownServer(); }

void ServerProbeTask::setAcceptedAgentIds(const std::set<AgentId>&) {}

void ServerProbeTask::logClient(TaskId taskId, AgentId agentId, const char* text) const {
    if (logger_.logger->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Task/Client " << taskId << "/" << agentId << ": " << text);
    }
}

// ---------------------------------------------------------------------------
// Client table

void ServerProbeTask::acceptClient(TaskId taskId, AgentId agentId, ServerType type) {
    bool added = false;
    {
        Guard lock(clientsLock_);
        added = clients_[ClientKey(taskId, agentId)].insert(type).second;
    }
    if (added) {
        logClient(taskId, agentId, "client agent added");
    }
}

void ServerProbeTask::refuseClient(TaskId taskId, AgentId agentId, ServerType type) {
    const ClientKey client(taskId, agentId);
    {
        Guard lock(clientsLock_);
        const auto found = clients_.find(client);
        // The catch-all registration marks the table, it is nobody's to take
        // back: without it the last real client would count as none.
        if (found != clients_.end() && !(client == CATCH_ALL && type == ANY_SERVER_TYPE)) {
            found->second.erase(type);
            if (found->second.empty()) {
                clients_.erase(found);
            }
        }
        connections_.get<ByClient>().erase(client);
    }
    logClient(taskId, agentId, "client agent removed");
    clientRefused(taskId, agentId);
}

void ServerProbeTask::clientRefused(TaskId, AgentId) {}

bool ServerProbeTask::isClientAccepted(TaskId taskId, AgentId agentId, ServerType type) const {
    const ClientKey client(taskId, agentId);
    // The identifiers come from the peer's own packets: claiming the
    // catch-all's 0/0 must not let any peer in.
    bool sentinel = client == CATCH_ALL && !prober::ProbeTaskExecutor::isStandaloneMode();
    bool present = false;
    bool accepted = false;
    if (!sentinel) {
        Guard lock(clientsLock_);
        const auto found = clients_.find(client);
        present = found != clients_.end();
        if (present) {
            for (const ServerType registered : found->second) {
                if ((static_cast<int32_t>(registered) & static_cast<int32_t>(type)) != 0) {
                    accepted = true;
                    break;
                }
            }
        }
    }
    if ((sentinel || (present && !accepted)) && logger_.logger->isTraceEnabled()) {
        LOG4CXX_TRACE(logger_.logger,
                      logger_.prefix << "Unexpected UDP packet with task_id/agent_id: " << taskId << "/" << agentId);
    }
    return accepted;
}

bool ServerProbeTask::hasNoClientsLeft() const {
    Guard lock(clientsLock_);
    return clients_.size() < 2;
}

int64_t ServerProbeTask::countClientRegistrations() const {
    Guard lock(clientsLock_);
    int64_t count = 0;
    for (const auto& client : clients_) {
        count += static_cast<int64_t>(client.second.size());
    }
    return count - 1;
}

std::set<AgentId> ServerProbeTask::getAllowedAgentIds() const {
    std::set<AgentId> agents;
    Guard lock(clientsLock_);
    for (const auto& client : clients_) {
        if (std::get<1>(client.first) != 0) {
            agents.insert(std::get<1>(client.first));
        }
    }
    return agents;
}

void ServerProbeTask::notifyAllowedAgentsChange() { setAcceptedAgentIds(getAllowedAgentIds()); }

// ---------------------------------------------------------------------------
// Connection index

void ServerProbeTask::addClientConnection(const std::string& address, net::Layer4Protocol protocol, uint16_t port,
                                          TaskId taskId, AgentId agentId) {
    const ClientConnection entry{ClientKey(taskId, agentId), ConnectionKey(address, protocol, port)};
    bool added = false;
    {
        Guard lock(clientsLock_);
        added = connections_.insert(entry).second;
        if (!added) {
            connections_.get<ByClient>().erase(entry.client);
            connections_.get<ByConnection>().erase(entry.connection);
            added = connections_.insert(entry).second;
        }
    }
    if (added) {
        logClient(taskId, agentId, "connection added");
    }
}

bool ServerProbeTask::getTaskIdentifier(const std::string& address, net::Layer4Protocol protocol, uint16_t port,
                                        TaskId& taskId, AgentId& agentId) const {
    {
        Guard lock(clientsLock_);
        const auto& byConnection = connections_.get<ByConnection>();
        const auto found = byConnection.find(ConnectionKey(address, protocol, port));
        if (found != byConnection.end()) {
            std::tie(taskId, agentId) = found->client;
            return true;
        }
    }
    if (logger_.logger->isTraceEnabled()) {
        LOG4CXX_TRACE(logger_.logger, logger_.prefix << "Unexpected UDP packet from " << address << ":" << port);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Results

void ServerProbeTask::addResults(const std::shared_ptr<ServerProbeTaskResult>& result) {
    if (logger_.logger->isDebugEnabled()) {
        const std::string outcome =
            result->status_ == prober::ProbeTaskResult::SUCCESS ? result->summary() : result->statusText();
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Task is done: " << outcome);
    }
    // Without an engine (only once it is gone) there is nothing to check
    // against; the result is still kept for whoever fetches it.
    if (const auto executor = tryEngine()) {
        executor->processSanityCheck(shared_from_this(), result);
    }
    if ((result->getTaskId() == 0 || result->getAgentId() == 0) && !prober::ProbeTaskExecutor::isStandaloneMode()) {
        return;
    }
    std::unique_lock<std::mutex> lock(resultsMutex_);
    if (resultsCallback_) {
        // Called outside the mutex, so that it may fetch or replace itself.
        const ResultsCallback callback = resultsCallback_;
        lock.unlock();
        callback(result);
        return;
    }
    size_t dropped = 0;
    if (results_.size() >= MAX_STORED_RESULTS) {
        dropped = std::min(RESULTS_DROPPED_AT_ONCE, results_.size());
        results_.erase(results_.begin(), results_.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    results_.push_back(result);
    lock.unlock();
    if (dropped != 0) {
        LOG4CXX_WARN(logger_.logger,
                     logger_.prefix << "Dropped the " << dropped << " oldest results: nobody fetched them");
    }
}

ServerProbeTask::TaskResultVector ServerProbeTask::takeResults(ServerType type, TaskId taskId) {
    TaskResultVector taken;
    std::lock_guard<std::mutex> lock(resultsMutex_);
    TaskResultVector kept;
    for (auto& result : results_) {
        if (result->serverType == type && result->getTaskId() == taskId) {
            taken.push_back(std::move(result));
        } else {
            kept.push_back(std::move(result));
        }
    }
    results_ = std::move(kept);
    return taken;
}

void ServerProbeTask::setResultsCallback(ResultsCallback callback) {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    resultsCallback_ = std::move(callback);
}

} // namespace vx::ravlet
