#pragma once
// Base of every task result: the measured path's two ends, the round, the
// task and agent identifiers and the outcome as a status code with a message.
// Also the texts of the status codes and of ICMP and ICMPv6 message types.

#include "asio/Endpoint.h"
#include "utils/Ids.h"

#include <boost/asio/error.hpp>
#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

// <netdb.h> still defines the resolver's obsolete h_errno code NO_DATA as a
// macro, which would swallow the status of that name. The two headers that
// use the macro were included just above; their include guards keep it from
// coming back.
#ifdef NO_DATA
#undef NO_DATA
#endif

namespace vx::ravlet::prober {

class ProbeTaskResult {
public:
    enum Status : int32_t {
        CUSTOM_MESSAGE = -1,
        UNDEFINED = 0,
        SUCCESS = 1,
        TIMEOUT = 2,
        INTERNAL_ERROR = 3,
        NO_DATA = 4,
        UNREACHABLE_TX_RATE = 5,
        CONNECTION_CLOSED = 6,
        CLOCK_SYNC_FAILED = 7,
        CONNECTION_RESET = 8,
        NO_RESPONSE = 9,
        SANITY_CHECK_FAILED = 1000,
    };

    /// Status UNDEFINED, message "UNDEFINED".
    ProbeTaskResult(const asio::Endpoint& source, const asio::Endpoint& target, TaskId taskId, AgentId agentId,
                    int round, int64_t extraValue, int64_t displayTaskId, const std::string& displayAgentId);
    virtual ~ProbeTaskResult() = default;

    /// Plausibility test: throws a std::exception saying what is implausible.
    virtual void validate() = 0;
    /// Equal when status and message are equal.
    virtual bool operator==(const ProbeTaskResult& other) const;
    virtual bool operator!=(const ProbeTaskResult& other) const;
    /// Folds another result of the same kind into this one; the base keeps this one as it is.
    virtual ProbeTaskResult& merge(const ProbeTaskResult& other);
    /// One line.
    virtual std::string summary() = 0;
    /// The full text for the user.
    virtual std::string report() = 0;

    /// Status CUSTOM_MESSAGE with `text` as the message.
    void setError(const std::string& text);
    /// The message for CUSTOM_MESSAGE, else the status name.
    std::string statusText() const;

    Status getStatus() const { return status_; }
    void setStatus(Status status) { status_ = status; }
    const std::string& getMessage() const { return message_; }
    TaskId getTaskId() const { return taskId_; }
    AgentId getAgentId() const { return agentId_; }
    int64_t getDisplayTaskId() const { return displayTaskId_; }
    std::string getDisplayAgentId() const { return displayAgentId_; }
    /// The display task id when it is not 0, else the task id.
    std::string getTaskIdText() const;
    /// The display agent id when it is not empty, else the agent id.
    std::string getAgentIdText() const;

    // Derived results and tasks read and set these directly.
    asio::Endpoint source_;
    asio::Endpoint target_;
    int32_t round_;
    int64_t extraValue_; ///< kept unchanged, read by nothing
    Status status_ = UNDEFINED;
    std::string message_;
    TaskId taskId_;
    AgentId agentId_;
    int64_t displayTaskId_;      ///< 0: none
    std::string displayAgentId_; ///< empty: none
};

using ProbeTaskResultPtr = std::shared_ptr<ProbeTaskResult>;

/// Text of a status code; "UNKNOWN" for a code that has none.
std::string statusName(int code);

/// "<type name> (type <type>, code <code>)" for ICMP (ipv4) or ICMPv6; an
/// unknown type has an empty name.
std::string icmpDescription(bool ipv4, int type, int code);

} // namespace vx::ravlet::prober
