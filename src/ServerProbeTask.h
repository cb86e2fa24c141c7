#pragma once
// Base of the server-side tasks: tasks that answer and measure what peer
// agents (clients) send to this agent instead of measuring towards a target.
// One server task is shared by many client measurements, so it keeps
//   - the table of accepted clients (task and agent identifier) with the
//     server types each is registered for,
//   - a small index from a client's network address to its identifiers,
//   - the results of finished client measurements until the host fetches them
//     (or hands each to a callback at once).
//
// The engine registers, refuses and fetches from any thread while the task
// tests and adds from its strand: the client table and the index are guarded
// by a spin lock, the results and the callback by a mutex.
//
// The table always holds the catch-all client (task 0, agent 0, every type),
// so that the task knows when its last real client is gone. The catch-all is
// a sentinel, not a registration: a peer that claims task 0 and agent 0 is
// accepted only in standalone mode.

#include "ServerProbeTaskResult.h"
#include "net/Layer.h"
#include "prober/ServerTask.h"
#include "prober/TaskPeerWarnings.h"
#include "utils/Ids.h"
#include "utils/PeerWarnings.h"
#include "utils/Utils.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vx::ravlet {

class ServerProbeTask : public prober::ServerTask {
public:
    using ServerType = vx::ravlet::ServerType;
    static constexpr ServerType ONEWAY_PING = vx::ravlet::ONEWAY_PING;
    static constexpr ServerType ONEWAY_THROUGHPUT = vx::ravlet::ONEWAY_THROUGHPUT;
    static constexpr ServerType ANY_SERVER_TYPE = vx::ravlet::ANY_SERVER_TYPE;

    using TaskResultVector = prober::ServerTask::TaskResultVector;
    using ResultsCallback = boost::function<void(std::shared_ptr<ServerProbeTaskResult>)>;
    /// (task identifier, agent identifier).
    using ClientKey = std::tuple<TaskId, AgentId>;
    /// (address text, protocol, port).
    using ConnectionKey = std::tuple<std::string, net::Layer4Protocol, uint16_t>;

    /// One entry of the connection index.
    struct ClientConnection {
        ClientKey client;
        ConnectionKey connection;
    };

    /// `connection` is the server's listening connection. Registers the
    /// catch-all client, turns duplicate filtering off and marks the task as a
    /// server task.
    ServerProbeTask(const log4cxx::LoggerPtr& logger, std::shared_ptr<net::Connection> connection);

    /// Calls shutdownServer, then tells the peer warnings held back and lets
    /// go of their timer (the engine's end of every server task, its stop
    /// included, comes here); does not end the task (a subclass that must end
    /// does so itself). Later warnings held back are told when the task goes.
    void abort(const std::string& reason) override;
    /// The agents allowed to reach the task; the default does nothing.
    virtual void setAcceptedAgentIds(const std::set<AgentId>& agentIds);

    /// Results kept for the host at most, per client (task and agent
    /// identifier) and in all: a host that never fetches (or results nobody
    /// can fetch, such as those of task 0 in standalone mode) must not grow
    /// the store without end, and results that any peer knowing a client's
    /// identifiers can make must not push out what another client measured.
    /// A client over its own bound pays itself: its results without figures
    /// (NO_DATA) first, then its oldest. A full store drops results without
    /// figures first, whoever holds them (of the client holding the most of
    /// them, the oldest among equals), before any measured result; only a
    /// store of measured results alone drops a measured one, of the client
    /// holding the most (the newcomer's own among equals, unless the new
    /// result is all it has; else the one with the oldest).
    static constexpr size_t MAX_RESULTS_PER_CLIENT = 1000;
    static constexpr size_t MAX_STORED_RESULTS = 10000;
    /// Warnings a peer can cause at its own rate (dropped results, segments
    /// it sends) are written at most once per this interval for each kind,
    /// with their count (utils::PeerWarnings).
    static const boost::posix_time::time_duration PEER_WARNING_INTERVAL;

    // --- Client table.
    /// Adds `type` to the client's types; DEBUG "client agent added" when it is new.
    void acceptClient(TaskId taskId, AgentId agentId, ServerType type) override;
    /// Removes `type` from the client's types, the client once it has none, and
    /// the client's connection entry; DEBUG "client agent removed" in any case.
    /// The catch-all client keeps its registration. Then clientRefused.
    void refuseClient(TaskId taskId, AgentId agentId, ServerType type) override;
    /// True when the client has a type sharing a bit with `type`. Task 0 and
    /// agent 0 (the catch-all) only in standalone mode.
    bool isClientAccepted(TaskId taskId, AgentId agentId, ServerType type) const;
    bool hasNoClientsLeft() const override;
    /// Registrations of all clients but the catch-all one.
    int64_t countClientRegistrations() const;
    /// Agent identifiers of all clients, without 0.
    std::set<AgentId> getAllowedAgentIds() const;
    /// Hands getAllowedAgentIds to setAcceptedAgentIds.
    void notifyAllowedAgentsChange() override;

    // --- Connection index.
    /// Maps the connection to the client; an older entry of the same client or
    /// of the same connection goes.
    void addClientConnection(const std::string& address, net::Layer4Protocol protocol, uint16_t port, TaskId taskId,
                             AgentId agentId);
    /// The client of the connection; false (TRACE) when it is unknown.
    bool getTaskIdentifier(const std::string& address, net::Layer4Protocol protocol, uint16_t port, TaskId& taskId,
                           AgentId& agentId) const;

    // --- Results.
    /// A finished client measurement, from the task's strand: logged, checked
    /// by the engine's sanity check, then handed to the callback or stored.
    /// Without task and agent identifier it is kept only in standalone mode.
    void addResults(const std::shared_ptr<ServerProbeTaskResult>& result);
    /// Moves out the stored results whose type equals `type` and whose task is `taskId`, in order.
    TaskResultVector takeResults(ServerType type, TaskId taskId) override;
    /// Results stored for the client, and in all.
    size_t storedResultCount(TaskId taskId, AgentId agentId) const;
    size_t storedResultCount() const;
    /// Results the bounds dropped so far, in all.
    uint64_t droppedResultCount() const;
    /// Results go to `callback` instead of the list while it is set.
    void setResultsCallback(ResultsCallback callback);

protected:
    /// A warning that a peer can cause at its own rate, on `logger`, brought
    /// by `cause` (a client, an address): written at once when it is the
    /// first of its kind for an interval, else held back and told, with the
    /// others of its kind, at most once per PEER_WARNING_INTERVAL (a timer of
    /// the task's tells them when no later one does; the task's end tells
    /// what is left). `counted` names the kind and what its count counts
    /// ("results dropped"). `text` carries the logger prefix, and the same
    /// without the client it names, if any. Any thread.
    void warnFromPeer(const log4cxx::LoggerPtr& logger, const char* counted, const utils::PeerWarnings::Text& text,
                      const std::string& cause);

    /// A registration of the client was taken back (any thread, after the
    /// table changed); the default does nothing.
    virtual void clientRefused(TaskId taskId, AgentId agentId);

private:
    struct ByConnection {};
    struct ByClient {};
    using ConnectionIndex = boost::multi_index_container<
        ClientConnection,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByConnection>,
                boost::multi_index::member<ClientConnection, ConnectionKey, &ClientConnection::connection>>,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByClient>,
                boost::multi_index::member<ClientConnection, ClientKey, &ClientConnection::client>>>>;

    void logClient(TaskId taskId, AgentId agentId, const char* text) const;

    /// One stored result and its place in the order results were added.
    struct StoredResult {
        uint64_t sequence;
        std::shared_ptr<ServerProbeTaskResult> result;
    };
    /// The stored results of one client, each kind oldest first.
    struct ClientResults {
        std::deque<StoredResult> withoutFigures; ///< NO_DATA
        std::deque<StoredResult> measured;       ///< all others

        size_t size() const { return withoutFigures.size() + measured.size(); }
        uint64_t oldest() const;
    };
    /// A client's place in the order in which clients pay for a full store:
    /// the most results (of the kind ranked) first, then the one with the oldest.
    struct ClientRank {
        size_t count;
        uint64_t oldest;
        ClientKey client;
        bool operator<(const ClientRank& other) const;
    };
    /// A drop to tell once resultsMutex_ is let go: whose result went, and
    /// whose result made it go.
    struct DropReport {
        ClientKey payer;
        ClientKey cause;
    };
    /// The following four under resultsMutex_.
    void storeResult(const std::shared_ptr<ServerProbeTaskResult>& result, std::vector<DropReport>& reports);
    /// Drops the client's oldest result of the kind.
    void dropOneResult(std::map<ClientKey, ClientResults>::iterator stored, bool withoutFigures);
    /// Takes the client out of the rankings, before its results change.
    void unrank(const ClientKey& client, const ClientResults& stored);
    /// Ranks the client again, or forgets it once it holds nothing.
    void rerank(std::map<ClientKey, ClientResults>::iterator stored);
    void reportDrops(const std::vector<DropReport>& reports);
    /// The engine's sanity check; its complaint about a result, which a peer
    /// can make the server build at its own rate, is a peer warning.
    void checkSanity(const std::shared_ptr<ServerProbeTaskResult>& result);

    std::map<ClientKey, ClientResults> storedResults_;
    /// All clients with results, and those with results without figures.
    std::set<ClientRank> clientRanks_;
    std::set<ClientRank> withoutFiguresRanks_;
    uint64_t droppedCount_ = 0;
    size_t storedCount_ = 0;
    uint64_t nextSequence_ = 0;
    mutable std::mutex resultsMutex_;
    std::map<ClientKey, std::set<ServerType>> clients_;
    ConnectionIndex connections_;
    ResultsCallback resultsCallback_;
    mutable utils::SpinLock clientsLock_;
    /// Peer warnings by kind; what is held back is told at the task's end.
    prober::TaskPeerWarnings peerWarnings_;
};

using ServerProbeTaskPtr = std::shared_ptr<ServerProbeTask>;

} // namespace vx::ravlet
