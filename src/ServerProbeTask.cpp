/*
 * Keeps the accepted clients, the connection index and the store of finished results for
 * server-side tasks, and picks which result goes when the store is full. A result enters through
 * addResults, is logged and checked, then goes to the callback or into its client's queues, from
 * which takeResults later moves it out. Two ordered sets rank the clients beside the store, so the
 * one to pay is found at the front. A rank's key is computed from the client's queues, so unrank
 * has to run before they change and rerank after. clientsLock_ covers clients and connections,
 * resultsMutex_ covers results and callback, and no method here holds both.
 */
#include "ServerProbeTask.h"

#include "prober/IProbeTaskServices.h"
#include "prober/SanityCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vx::ravlet {

namespace {

using Guard = std::lock_guard<utils::SpinLock>;

const ServerProbeTask::ClientKey CATCH_ALL{0, 0};

/// "Task/Client <task>/<agent>", as log lines name a client.
std::string clientText(TaskId taskId, AgentId agentId) {
    return "Task/Client " + std::to_string(taskId) + "/" + std::to_string(agentId);
}

} // namespace

ServerProbeTask::ServerProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection)
    : prober::ServerTask(logger, std::move(connection)),
      peerWarnings_(
          *this, [this] { return tryEngine(); }, PEER_WARNING_INTERVAL) {
    // A virtual call from a constructor reaches this class's acceptClient, even when a subclass
    // overrides it.
    acceptClient(0, 0, ANY_SERVER_TYPE);
    checkDuplicates_ = false;
    setServerTask(true);
}

void ServerProbeTask::abort(const std::string&) {
    shutdownServer();
    // The host may keep its engine long after (to fetch the last results) or
    // end its process without letting go of it: what peers caused is told now.
    peerWarnings_.end();
}

void ServerProbeTask::setAcceptedAgentIds(const std::set<AgentId>&) {}

// Callers release clientsLock_ first, so the spin lock is not held during log output.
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
        // The index operator creates the client on its first registration. A type it already has
        // is not inserted again, so a repeated registration is neither logged nor counted.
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
            // Removes the exact value, whereas isClientAccepted compares bits: a client registered
            // as ANY_SERVER_TYPE is not narrowed by refusing ONEWAY_PING.
            found->second.erase(type);
            if (found->second.empty()) {
                // An entry without types must not stay, because hasNoClientsLeft counts entries
                // and would still see a client.
                clients_.erase(found);
            }
        }
        // The connection goes even if the client keeps other types; getTaskIdentifier then no
        // longer knows its address until addClientConnection is called again.
        connections_.get<ByClient>().erase(client);
    }
    logClient(taskId, agentId, "client agent removed");
    // Runs with the lock released, so an override can call the table's own methods, and also runs
    // when the client was not registered at all.
    clientRefused(taskId, agentId);
}

void ServerProbeTask::clientRefused(TaskId, AgentId) {}

bool ServerProbeTask::isClientAccepted(TaskId taskId, AgentId agentId, ServerType type) const {
    const ClientKey client(taskId, agentId);
    // The identifiers come from the peer's own packets: claiming the
    // catch-all's 0/0 must not let any peer in.
    bool sentinel = client == CATCH_ALL && !isStandaloneMode();
    // Kept apart from accepted only for the trace below: a known client asking for a type it lacks
    // is traced, a client absent from the table is turned away silently.
    bool present = false;
    bool accepted = false;
    if (!sentinel) {
        Guard lock(clientsLock_);
        const auto found = clients_.find(client);
        present = found != clients_.end();
        if (present) {
            for (const ServerType registered : found->second) {
                // One common bit is enough. With values 3 and 2, 3 & 2 = 2 accepts; with 1 and 2,
                // 1 & 2 = 0 and the next registered type is tried.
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
    // The catch-all entry is never removed, so a size of 1 means no real client and a size of 2
    // means one is left.
    return clients_.size() < 2;
}

int64_t ServerProbeTask::countClientRegistrations() const {
    Guard lock(clientsLock_);
    int64_t count = 0;
    for (const auto& client : clients_) {
        count += static_cast<int64_t>(client.second.size());
    }
    // Takes off the catch-all's own registration. Types are counted, not clients: the catch-all
    // with one type and a client with two give 3 - 1 = 2.
    return count - 1;
}

std::set<AgentId> ServerProbeTask::getAllowedAgentIds() const {
    std::set<AgentId> agents;
    Guard lock(clientsLock_);
    for (const auto& client : clients_) {
        // Skips the catch-all and every other client with agent 0. An agent taking part in several
        // tasks appears once, as the result is a set.
        if (std::get<1>(client.first) != 0) {
            agents.insert(std::get<1>(client.first));
        }
    }
    return agents;
}

// The set is a finished copy by the time setAcceptedAgentIds gets it, so an override runs without
// clientsLock_ held.
void ServerProbeTask::notifyAllowedAgentsChange() { setAcceptedAgentIds(getAllowedAgentIds()); }

// ---------------------------------------------------------------------------
// Connection index

void ServerProbeTask::addClientConnection(const std::string& address, net::Layer4Protocol protocol, uint16_t port,
                                          TaskId taskId, AgentId agentId) {
    const ClientConnection entry{ClientKey(taskId, agentId), ConnectionKey(address, protocol, port)};
    bool added = false;
    {
        Guard lock(clientsLock_);
        // Both indexes are unique, so the insertion fails if either the client or the connection
        // is already present.
        added = connections_.insert(entry).second;
        if (!added) {
            // Up to two entries can be in the way. With client A on port 1 and client B on port 2,
            // moving A to port 2 removes both before A's new entry goes in; B then has no
            // connection.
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
            // Copied while the lock is held, since another thread may erase the entry right after.
            // On a miss the caller's variables stay untouched.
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

const boost::posix_time::time_duration ServerProbeTask::PEER_WARNING_INTERVAL = boost::posix_time::seconds(10);

void ServerProbeTask::addResults(const std::shared_ptr<ServerProbeTaskResult>& result) {
    if (logger_.logger->isDebugEnabled()) {
        const std::string outcome =
            result->status_ == prober::ProbeTaskResult::SUCCESS ? result->summary() : result->statusText();
        LOG4CXX_DEBUG(logger_.logger, logger_.prefix << "Task is done: " << outcome);
    }
    // Comes before storing and before the callback, because a failed check changes the result's
    // status and both should see the final one.
    checkSanity(result);
    // One missing identifier is enough to discard the result outside standalone mode; it has been
    // logged and checked by then.
    if ((result->getTaskId() == 0 || result->getAgentId() == 0) && !isStandaloneMode()) {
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
    // Drops are only noted under the mutex and told after it is released, so writing warnings does
    // not hold up a thread fetching results.
    std::vector<DropReport> reports;
    storeResult(result, reports);
    lock.unlock();
    reportDrops(reports);
}

// A peer makes the server build a result that fails its check at its own rate
// (a ping stream of one ping has no jitter): the complaint is bounded as the
// peer's other warnings are. Without an engine (only once it is gone) there
// is nothing to check against; the result is still kept for whoever fetches it.
void ServerProbeTask::checkSanity(const std::shared_ptr<ServerProbeTaskResult>& result) {
    const auto executor = tryEngine();
    if (!executor) {
        return;
    }
    const prober::ProbeTaskPtr self = shared_from_this();
    if (result->status_ == prober::ProbeTaskResult::SUCCESS) {
        try {
            result->validate();
        } catch (const std::exception& e) {
            static const log4cxx::LoggerPtr sanityLogger = log4cxx::Logger::getLogger("vx.sanity");
            warnFromPeer(sanityLogger, "results failing the sanity check",
                         logger_.prefix + prober::sanityFailureText(self, e),
                         clientText(result->getTaskId(), result->getAgentId()));
            // The result is marked, not discarded: the engine's check below and then the callback
            // or the store still receive it.
            result->status_ = prober::ProbeTaskResult::SANITY_CHECK_FAILED;
        }
    }
    // Gets every result, including unsuccessful ones, which skip validate above.
    executor->processSanityCheck(self, result);
}

// Every result costs a few ordered-set steps, never a walk of the store:
// a flood of results, which any peer that knows some clients' identifiers can
// make one connection at a time, is paid for without slowing the server.
void ServerProbeTask::storeResult(const std::shared_ptr<ServerProbeTaskResult>& result,
                                  std::vector<DropReport>& reports) {
    const ClientKey client(result->getTaskId(), result->getAgentId());
    auto stored = storedResults_.find(client);
    if (stored == storedResults_.end()) {
        stored = storedResults_.emplace(client, ClientResults()).first;
    } else {
        // The client's count, and perhaps its oldest result, are about to change, and its old rank
        // could not be found afterwards. A new client has no rank yet.
        unrank(client, stored->second);
    }
    const bool withoutFigures = result->getStatus() == prober::ProbeTaskResult::NO_DATA;
    (withoutFigures ? stored->second.withoutFigures : stored->second.measured)
        .push_back(StoredResult{nextSequence_++, result});
    ++storedCount_;
    rerank(stored);
    const size_t count = stored->second.size();
    if (count <= MAX_RESULTS_PER_CLIENT && storedCount_ <= MAX_STORED_RESULTS) {
        return;
    }
    ClientKey payer = client;
    // Applies when the client exceeds its own bound: at 1001 results it loses its oldest one
    // without figures, or its oldest measured one if it has none of those.
    bool payWithoutFigures = !stored->second.withoutFigures.empty();
    if (count <= MAX_RESULTS_PER_CLIENT) {
        // The store is full. Results without figures go first, whoever holds
        // them: a flood of them over many clients' identifiers never costs a
        // client what it measured. Among equals the newcomer's client pays
        // itself, unless the new result is all it has of the kind (a client's
        // newest is not dropped for the oldest).
        const std::set<ClientRank>& ranks = withoutFiguresRanks_.empty() ? clientRanks_ : withoutFiguresRanks_;
        payWithoutFigures = !withoutFiguresRanks_.empty();
        const size_t own = payWithoutFigures ? stored->second.withoutFigures.size() : count;
        // If the leader holds 40 of the kind, a newcomer's client with 40 pays itself, while one
        // with 39 leaves it to the leader. A measured newcomer whose client has nothing without
        // figures has own = 0, so the leader pays. A lone result without figures arriving in a
        // full store of measured ones leads its ranking itself and goes at once.
        const bool ownPays = own >= ranks.begin()->count && own > 1;
        if (!ownPays) {
            payer = ranks.begin()->client;
        }
    }
    dropOneResult(storedResults_.find(payer), payWithoutFigures);
    reports.push_back(DropReport{payer, client});
}

void ServerProbeTask::dropOneResult(std::map<ClientKey, ClientResults>::iterator stored, bool withoutFigures) {
    if (stored == storedResults_.end()) {
        return;
    }
    ClientResults& results = stored->second;
    unrank(stored->first, results);
    // Falls back to the measured queue when there is nothing without figures. The chosen queue
    // must not be empty; storeResult passes false only when the payer holds measured results
    // alone.
    auto& kind = withoutFigures && !results.withoutFigures.empty() ? results.withoutFigures : results.measured;
    kind.pop_front();
    --storedCount_;
    ++droppedCount_;
    // May erase the map entry, so neither the iterator nor the reference may be used after this.
    rerank(stored);
}

void ServerProbeTask::unrank(const ClientKey& client, const ClientResults& stored) {
    // The key is rebuilt from the queues as they are now. If they had already changed, erase would
    // match nothing and a stale rank would stay behind.
    clientRanks_.erase(ClientRank{stored.size(), stored.oldest(), client});
    if (!stored.withoutFigures.empty()) {
        withoutFiguresRanks_.erase(
            ClientRank{stored.withoutFigures.size(), stored.withoutFigures.front().sequence, client});
    }
}

void ServerProbeTask::rerank(std::map<ClientKey, ClientResults>::iterator stored) {
    const ClientResults& results = stored->second;
    if (results.size() == 0) {
        // Invalidates the caller's iterator. storeResult may go on using its own because it has
        // just added a result.
        storedResults_.erase(stored);
        return;
    }
    clientRanks_.insert(ClientRank{results.size(), results.oldest(), stored->first});
    if (!results.withoutFigures.empty()) {
        withoutFiguresRanks_.insert(
            ClientRank{results.withoutFigures.size(), results.withoutFigures.front().sequence, stored->first});
    }
}

void ServerProbeTask::reportDrops(const std::vector<DropReport>& reports) {
    static const std::string dropped = "Dropped the 1 oldest results: nobody fetched them";
    for (const DropReport& report : reports) {
        // Named by whose results went, which need not be the cause.
        const std::string payer = clientText(std::get<0>(report.payer), std::get<1>(report.payer));
        warnFromPeer(logger_.logger, "results dropped",
                     {logger_.prefix + payer + ": " + dropped, payer, logger_.prefix + dropped},
                     clientText(std::get<0>(report.cause), std::get<1>(report.cause)));
    }
}

uint64_t ServerProbeTask::ClientResults::oldest() const {
    // The largest value lets the first queue found win the comparison. Each queue is in order of
    // adding, so its front is its oldest.
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    if (!withoutFigures.empty()) {
        oldest = withoutFigures.front().sequence;
    }
    if (!measured.empty()) {
        oldest = std::min(oldest, measured.front().sequence);
    }
    return oldest;
}

bool ServerProbeTask::ClientRank::operator<(const ClientRank& other) const {
    if (count != other.count) {
        // Reversed on purpose, so that begin() is the client to pay. Ranks of (count 5, oldest
        // 90), (5, 12) and (3, 1) sort as (5, 12), (5, 90), (3, 1).
        return count > other.count;
    }
    return std::tie(oldest, client) < std::tie(other.oldest, other.client);
}

ServerProbeTask::TaskResultVector ServerProbeTask::takeResults(ServerType type, TaskId taskId) {
    std::vector<StoredResult> taken;
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        const auto matches = [type, taskId](const StoredResult& stored) {
            // The type must be equal here; sharing a bit, as in isClientAccepted, is not enough.
            return stored.result->serverType == type && stored.result->getTaskId() == taskId;
        };
        // Keys sort by task first, so starting from the smallest agent identifier visits all
        // clients of the task in one run.
        auto stored = storedResults_.lower_bound(ClientKey(taskId, std::numeric_limits<AgentId>::min()));
        while (stored != storedResults_.end() && std::get<0>(stored->first) == taskId) {
            // Taken before rerank, which erases the current entry if nothing is left in it;
            // erasing from a map leaves other iterators valid.
            const auto next = std::next(stored);
            ClientResults& results = stored->second;
            const size_t before = results.size();
            unrank(stored->first, results);
            for (auto* kind : {&results.withoutFigures, &results.measured}) {
                std::deque<StoredResult> kept;
                for (auto& entry : *kind) {
                    if (matches(entry)) {
                        taken.push_back(std::move(entry));
                    } else {
                        kept.push_back(std::move(entry));
                    }
                }
                kind->swap(kept);
            }
            // A client going from 5 results to 2 takes 3 off the total. Fetched results do not
            // count as dropped.
            storedCount_ -= before - results.size();
            rerank(stored);
            stored = next;
        }
    }
    // Results were gathered client by client and kind by kind; sorting by sequence restores the
    // order they were added in. The list is local, so this needs no mutex.
    std::sort(taken.begin(), taken.end(),
              [](const StoredResult& a, const StoredResult& b) { return a.sequence < b.sequence; });
    TaskResultVector out;
    out.reserve(taken.size());
    for (auto& entry : taken) {
        out.push_back(std::move(entry.result));
    }
    return out;
}

size_t ServerProbeTask::storedResultCount(TaskId taskId, AgentId agentId) const {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    const auto stored = storedResults_.find(ClientKey(taskId, agentId));
    return stored == storedResults_.end() ? 0 : stored->second.size();
}

size_t ServerProbeTask::storedResultCount() const {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    return storedCount_;
}

uint64_t ServerProbeTask::droppedResultCount() const {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    return droppedCount_;
}

void ServerProbeTask::setResultsCallback(ResultsCallback callback) {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    // Results stored earlier stay for takeResults, and an empty callback brings storing back.
    // addResults calls a copy, so the previous callback may still be running after this returns.
    resultsCallback_ = std::move(callback);
}

// ---------------------------------------------------------------------------
// Warnings a peer can cause

void ServerProbeTask::warnFromPeer(const log4cxx::LoggerPtr& logger, const char* counted,
                                   const utils::PeerWarnings::Text& text, const std::string& cause) {
    peerWarnings_.warnings().warn(logger, counted, text, cause);
}

} // namespace vx::ravlet
