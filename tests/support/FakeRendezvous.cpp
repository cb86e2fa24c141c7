#include "support/FakeRendezvous.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace vx::test {

namespace {

template <class Handler> Handler popFront(std::mutex& mutex, std::deque<Handler>& queue) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) {
        return Handler();
    }
    Handler handler = std::move(queue.front());
    queue.pop_front();
    return handler;
}

} // namespace

void FakeControlConnection::record(const std::string& name) { calls_.push_back(name); }

std::vector<std::string> FakeControlConnection::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

int FakeControlConnection::count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}

std::vector<std::vector<vx::natecho::AgentId>> FakeControlConnection::acceptedClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::vector<std::string> FakeControlConnection::holeRequestsAccepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holeAccepted_;
}

std::vector<std::string> FakeControlConnection::holeDatagramsSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holeSent_;
}

std::vector<int> FakeControlConnection::nonceRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nonceRequests_;
}

std::vector<std::pair<vx::natecho::Protocol, std::string>> FakeControlConnection::verdictRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return verdictRequests_;
}

bool FakeControlConnection::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool FakeControlConnection::connectionFlag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
}

std::size_t FakeControlConnection::pendingNonceRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nonceHandlers_.size();
}

std::size_t FakeControlConnection::pendingNatChecks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return natCheckHandlers_.size();
}

std::size_t FakeControlConnection::pendingVerdicts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return verdictHandlers_.size();
}

bool FakeControlConnection::answerNonces(int echoPort, std::vector<std::string> nonces, bool ok) {
    const auto handler = popFront(mutex_, nonceHandlers_);
    if (!handler) {
        return false;
    }
    handler(echoPort, std::move(nonces), ok);
    return true;
}

bool FakeControlConnection::answerNatCheck(std::vector<vx::natecho::NatCheckInformation> targets, std::string checkId,
                                           boost::optional<vx::natecho::NatResult> verdict) {
    const auto handler = popFront(mutex_, natCheckHandlers_);
    if (!handler) {
        return false;
    }
    handler(std::move(targets), std::move(checkId), verdict);
    return true;
}

bool FakeControlConnection::answerNatCheckResult(vx::natecho::NatResult result) {
    const auto handler = popFront(mutex_, verdictHandlers_);
    if (!handler) {
        return false;
    }
    handler(result);
    return true;
}

bool FakeControlConnection::requestHole(const vx::natecho::HoleRequestInformation& request,
                                        const std::string& requestId) {
    vx::natecho::HoleRequestHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = holeRequestHandler_;
    }
    if (!handler) {
        return false;
    }
    handler(request, requestId);
    return true;
}

bool FakeControlConnection::loseConnection() {
    vx::natecho::CloseHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = closeHandler_;
    }
    if (!handler) {
        return false;
    }
    handler();
    return true;
}

void FakeControlConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    record("close");
    closed_ = true;
}

boost::asio::ip::tcp::endpoint FakeControlConnection::getRemoteEndpoint() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (remoteFails_) {
        throw boost::system::system_error(boost::asio::error::not_connected, "getRemoteEndpoint");
    }
    return remote_;
}

void FakeControlConnection::getExternalMapping(const vx::natecho::ExternalMappingHandler&) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("getExternalMapping");
}

void FakeControlConnection::getExternalMapping(int, const vx::natecho::ExternalMappingHandler&) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("getExternalMapping");
}

void FakeControlConnection::getExternalMapping(int, vx::natecho::Protocol, const vx::natecho::ExternalMappingHandler&) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("getExternalMapping");
}

void FakeControlConnection::setAcceptedClients(int, const std::vector<vx::natecho::AgentId>& agentIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("setAcceptedClients");
    accepted_.push_back(agentIds);
}

void FakeControlConnection::requestNatCheck(vx::natecho::Protocol,
                                            const vx::natecho::NatCheckResponseHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("requestNatCheck");
    natCheckHandlers_.push_back(handler);
}

void FakeControlConnection::requestNatCheckResult(vx::natecho::Protocol protocol, const std::string& checkId,
                                                  const vx::natecho::NatCheckResultHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("requestNatCheckResult");
    verdictRequests_.emplace_back(protocol, checkId);
    verdictHandlers_.push_back(handler);
}

void FakeControlConnection::notifyHoleRequestAccepted(const std::string& requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("notifyHoleRequestAccepted");
    holeAccepted_.push_back(requestId);
}

void FakeControlConnection::notifyHoleDatagramSent(const std::string& requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("notifyHoleDatagramSent");
    holeSent_.push_back(requestId);
}

void FakeControlConnection::requestNonces(int udpPort, const vx::natecho::NoncesHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("requestNonces");
    nonceRequests_.push_back(udpPort);
    nonceHandlers_.push_back(handler);
}

void FakeControlConnection::setHoleRequestHandler(const vx::natecho::HoleRequestHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("setHoleRequestHandler");
    holeRequestHandler_ = handler;
}

void FakeControlConnection::setCloseHandler(const vx::natecho::CloseHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("setCloseHandler");
    closeHandler_ = handler;
}

void FakeControlConnection::setConnectionFlag(bool flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("setConnectionFlag");
    flag_ = flag;
}

std::vector<FakeConnector::ConnectCall> FakeConnector::connectCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::size_t FakeConnector::pendingConnects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

vx::natecho::ConnectionHandler FakeConnector::takeOldest() { return popFront(mutex_, pending_); }

std::shared_ptr<FakeControlConnection> FakeConnector::acceptConnect(const boost::asio::ip::tcp::endpoint& local,
                                                                    const boost::asio::ip::tcp::endpoint& remote) {
    const auto handler = takeOldest();
    if (!handler) {
        return nullptr;
    }
    auto control = std::make_shared<FakeControlConnection>(local, remote);
    // The task receives the connection as the interface, held as void.
    std::shared_ptr<vx::natecho::ControlConnection> asInterface = control;
    handler(std::shared_ptr<void>(asInterface), boost::system::error_code());
    return control;
}

bool FakeConnector::failConnect(const boost::system::error_code& error) {
    const auto handler = takeOldest();
    if (!handler) {
        return false;
    }
    handler(nullptr, error);
    return true;
}

void FakeConnector::connect(int tcpPort, const std::vector<vx::natecho::AgentId>& acceptedAgentIds,
                            const vx::natecho::ConnectionHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({true, tcpPort, acceptedAgentIds});
    pending_.push_back(handler);
}

void FakeConnector::connect(const vx::natecho::ConnectionHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({false, 0, {}});
    pending_.push_back(handler);
}

} // namespace vx::test
