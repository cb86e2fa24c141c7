/*
 * Keeps the outcome of a task and turns numeric codes into text for people. A result starts as
 * UNDEFINED; setError replaces that with free text, and statusText later chooses between this text
 * and the status table. Both lookup functions search constant tables and have a fallback for
 * numbers not listed there.
 */
#include "prober/ProbeTaskResult.h"

#include <map>
#include <sstream>

namespace vx::ravlet::prober {

namespace {

// This string and the tables below are set up during static initialisation. The ProbeTaskResult
// constructor reads them through statusName, so no result may be built by another source file's
// static initialiser, which might run first.
const std::string UNKNOWN_STATUS = "UNKNOWN";

// Built during static initialisation and only read afterwards.
const std::map<int, std::string> STATUS_NAMES = {
    {ProbeTaskResult::CUSTOM_MESSAGE, "CUSTOM_MESSAGE"},
    {ProbeTaskResult::UNDEFINED, "UNDEFINED"},
    {ProbeTaskResult::SUCCESS, ""},
    {ProbeTaskResult::TIMEOUT, "TIMEOUT"},
    {ProbeTaskResult::INTERNAL_ERROR, "INTERNAL_ERROR"},
    {ProbeTaskResult::NO_DATA, "NO_DATA"},
    {ProbeTaskResult::UNREACHABLE_TX_RATE, "UNREACHABLE_TX_RATE"},
    {ProbeTaskResult::CONNECTION_CLOSED, "Connection closed by server."},
    {ProbeTaskResult::CLOCK_SYNC_FAILED, "CLOCK_SYNC_FAILED"},
    {ProbeTaskResult::CONNECTION_RESET, "Connection reset by peer."},
    {ProbeTaskResult::NO_RESPONSE, "No probe response received."},
    {ProbeTaskResult::SANITY_CHECK_FAILED, "SANITY_CHECK_FAILED"},
};

const std::map<int, std::string> ICMP_TYPES = {
    {0, "echo reply"},
    {3, "destination unreachable"},
    {4, "source quench"},
    {5, "redirect datagram"},
    {6, "alternate address for host"},
    {8, "echo"},
    {9, "router advertisement"},
    {10, "router selection"},
    {11, "time exceeded"},
    {12, "parameter problem"},
    {13, "timestamp"},
    {14, "timestamp reply"},
    {15, "information request"},
    {16, "information reply"},
    {17, "address mask request"},
    {18, "address mask reply"},
    {30, "traceroute"},
    {31, "datagram conversion error"},
    {32, "mobile host redirect"},
    {33, "IPv6 where-are-you"},
    {34, "IPv6 i-am-here "},
    {35, "mobile registration request"},
    {36, "mobile registration reply"},
    {39, "SKIP"},
    {40, "photuris"},
};

// Kept apart from the ICMP table because the same number differs in meaning: type 3 is "time
// exceeded" here but "destination unreachable" there.
const std::map<int, std::string> ICMPV6_TYPES = {
    {1, "destination unreachable"},
    {2, "packet too big"},
    {3, "time exceeded"},
    {4, "parameter problem"},
    {128, "echo request"},
    {129, "echo reply"},
    {130, "multicast listener query"},
    {131, "multicast listener report"},
    {132, "multicast listener done"},
    {133, "router solicitation"},
    {134, "router advertisement"},
    {135, "neighbor solicitation"},
    {136, "neighbor advertisement"},
    {137, "redirect message"},
    {138, "router renumbering"},
    {139, "icmp node information query"},
    {140, "icmp node information response"},
    {141, "inverse neighbor discovery"},
    {142, "inverse neighbor discovery"},
    {144, "home agent address discovery"},
    {145, "home agent address discovery"},
    {146, "mobile prefix solicitation"},
    {147, "mobile prefix advertisement"},
};

} // namespace

ProbeTaskResult::ProbeTaskResult(const asio::Endpoint& source, const asio::Endpoint& target, TaskId taskId,
                                 AgentId agentId, int round, int64_t extraValue, int64_t displayTaskId,
                                 const std::string& displayAgentId)
    : source_(source), target_(target), round_(round), extraValue_(extraValue), status_(UNDEFINED),
      message_(statusName(UNDEFINED)), taskId_(taskId), agentId_(agentId), displayTaskId_(displayTaskId),
      displayAgentId_(displayAgentId) {}

// Compares outcomes only; endpoints, identifiers and round are ignored, so time-outs of two
// different tasks with the same message are equal.
bool ProbeTaskResult::operator==(const ProbeTaskResult& other) const {
    return status_ == other.status_ && message_ == other.message_;
}

// Goes through the virtual operator==, so a derived class that overrides equality gets a matching
// inequality.
bool ProbeTaskResult::operator!=(const ProbeTaskResult& other) const { return !(*this == other); }

ProbeTaskResult& ProbeTaskResult::merge(const ProbeTaskResult&) { return *this; }

void ProbeTaskResult::setError(const std::string& text) {
    status_ = CUSTOM_MESSAGE;
    message_ = text;
}

// Looks the name up again because setStatus leaves message_ alone: after setStatus(TIMEOUT) on a
// new result, message_ is still "UNDEFINED" but this returns "TIMEOUT". SUCCESS gives an empty
// text.
std::string ProbeTaskResult::statusText() const { return status_ == CUSTOM_MESSAGE ? message_ : statusName(status_); }

// With display id 0 and task id 42 the text is "42"; with display id 7 it is "7".
std::string ProbeTaskResult::getTaskIdText() const {
    return std::to_string(displayTaskId_ != 0 ? displayTaskId_ : taskId_);
}

std::string ProbeTaskResult::getAgentIdText() const {
    return displayAgentId_.empty() ? std::to_string(agentId_) : displayAgentId_;
}

std::string statusName(int code) {
    const auto found = STATUS_NAMES.find(code);
    // An empty text is a valid entry, the one for SUCCESS, so the fallback depends on the code
    // being absent and not on the text being empty.
    return found == STATUS_NAMES.end() ? UNKNOWN_STATUS : found->second;
}

// For IPv4, type 3 and code 1 give "destination unreachable (type 3, code 1)". The code is printed
// but not interpreted. Type 7 is not in the table, so its text starts with the space before the
// bracket.
std::string icmpDescription(bool ipv4, int type, int code) {
    const auto& names = ipv4 ? ICMP_TYPES : ICMPV6_TYPES;
    const auto found = names.find(type);
    std::ostringstream text;
    if (found != names.end()) {
        text << found->second;
    }
    text << " (type " << type << ", code " << code << ")";
    return text.str();
}

} // namespace vx::ravlet::prober
