/*
 * In-memory doubles for a control connection and for the connector that hands it out, driven by a
 * test. Calls from the code under test are logged and their handlers queued; nothing is answered
 * until the test calls an answer, accept or fail method, which runs the oldest waiting handler on
 * the test's own thread. A connection built on a real socket also runs a watcher thread that turns
 * the end of that socket into a call of the close handler. One mutex per object guards the logs
 * and queues, and it is released before a handler runs, so a handler may call back into the
 * double.
 */
#include "support/FakeRendezvous.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

namespace vx::test {

namespace {

// Takes the oldest handler out under the lock and leaves the call to the caller, since the mutex
// is not recursive and a handler may re-enter the object. An empty queue gives an empty handler,
// which callers test for to report that nothing was waiting.
template <class Handler> Handler popFront(std::mutex& mutex, std::deque<Handler>& queue) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) {
        return Handler();
    }
    Handler handler = std::move(queue.front());
    queue.pop_front();
    return handler;
}

// Copies the raw address into the endpoint's own storage; the family travels with the bytes, so an
// IPv6 source turns the default IPv4 endpoint into an IPv6 one. Any family other than AF_INET6 is
// copied at IPv4 size, so the socket must be a TCP one over IPv4 or IPv6.
boost::asio::ip::tcp::endpoint endpointOf(const sockaddr_storage& address) {
    boost::asio::ip::tcp::endpoint endpoint;
    const std::size_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(endpoint.data(), &address, size);
    endpoint.resize(size);
    return endpoint;
}

// Where a connected socket is bound, and where it leads.
std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint> endpointsOf(int fd) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        // Saved first, because close may overwrite errno. The descriptor is closed here since the
        // throw leaves the constructor, and the destructor does not run for an object that was
        // never fully built.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "not a connected socket");
    }
    return {endpointOf(local), endpointOf(remote)};
}

} // namespace

// Takes ownership of the descriptor, even when construction throws. The watcher starts last, as it
// uses both the socket and the wake pipe from its first step.
FakeControlConnection::FakeControlConnection(int connectedFd) : fd_(connectedFd) {
    std::tie(local_, remote_) = endpointsOf(connectedFd);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "pipe2");
    }
    watcher_ = std::thread([this] { watch(); });
}

FakeControlConnection::~FakeControlConnection() {
    // Without a socket there is no watcher to stop and no pipe to close.
    if (fd_ < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The watcher can be blocked in either of two places, so both are woken: the flag and
        // notify end the wait for a close handler, the byte in the pipe ends the poll. The flag is
        // set under the mutex so that it cannot slip in between the watcher's check and its sleep.
        stopping_ = true;
    }
    handlerSet_.notify_all();
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    // The descriptors are closed only after the join, as the watcher may still be polling them. It
    // follows that the object must not be destroyed from the close handler while that runs on the
    // watcher thread.
    watcher_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Runs on the watcher thread in two stages: drain the socket until it ends, then wait for a close
// handler and call it once. Destruction cuts either stage short without calling the handler.
void FakeControlConnection::watch() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Checked before the socket, so a destruction that coincides with the end of the
        // connection reports no loss.
        if (fds[1].revents != 0) {
            return; // being destroyed
        }
        char bytes[256];
        // Input is read and dropped, because unread bytes would keep poll returning at once and
        // hide the end behind them. With 600 bytes queued before the peer closes, the reads give
        // 256, 256 and 88, and the next gives 0, which leaves the loop.
        const ssize_t n = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
            continue; // the service says nothing the double listens to
        }
        break; // the end of the connection, or an error on it
    }
    vx::natecho::CloseHandler handler;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The connection may end before a close handler is set; the loss is then held back until
        // setCloseHandler supplies a non-empty one.
        handlerSet_.wait(lock, [this] { return static_cast<bool>(closeHandler_) || stopping_; });
        if (stopping_) {
            return;
        }
        handler = closeHandler_;
    }
    handler();
    // Set only after the handler has returned, so a test that sees lost() true knows the handler
    // has finished.
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
}

// The caller must already hold mutex_; locking it here again would deadlock.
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

// The full history of requested ports, which answering does not shorten: after two requests and
// one answer this holds two entries while pendingNonceRequests() gives 1.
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

bool FakeControlConnection::lost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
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

// Answers the oldest waiting request, so answers must be given in the order of the requests. False
// means that none was waiting and the arguments went nowhere.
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

// The handler is copied rather than taken, so it stays set and the test can send several requests
// through it.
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

// Calls the close handler directly on the caller's thread, with no socket involved. It leaves
// lost() unchanged, since only the watcher sets that.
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

// Shuts the socket down but keeps the descriptor open, as the watcher is still using it; the
// destructor closes it. The close handler is therefore called later, from the watcher thread, and
// without a socket this call does not trigger it at all.
void FakeControlConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    record("close");
    closed_ = true;
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR); // the watcher sees the end and reports it
    }
}

boost::asio::ip::tcp::endpoint FakeControlConnection::getRemoteEndpoint() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets a test play a connection whose peer address can no longer be read.
    if (remoteFails_) {
        throw boost::system::system_error(boost::asio::error::not_connected, "getRemoteEndpoint");
    }
    return remote_;
}

// The handler is dropped, so this request never gets an answer. All three overloads log the same
// name, and count("getExternalMapping") adds them together.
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

// Each call appends its whole list, so acceptedClients() shows the successive lists and not a
// merged one.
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

// The request is logged for good and its handler queued until answerNatCheckResult; both happen
// under one lock, so a reader never sees one without the other.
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record("setCloseHandler");
        closeHandler_ = handler;
    }
    // Wakes a watcher that found the connection ended before any handler was there.
    handlerSet_.notify_all();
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

// The connection is created only once a waiting connect is found. The test and the code under test
// then share ownership of it, so it lives until both have let go.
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

std::shared_ptr<FakeControlConnection> FakeConnector::acceptRealConnect(int connectedFd) {
    // Built before the queue is looked at, so the descriptor has an owner on every path: with no
    // connect waiting, the object is destroyed on return and closes it.
    auto control = std::make_shared<FakeControlConnection>(connectedFd);
    const auto handler = takeOldest();
    if (!handler) {
        return nullptr;
    }
    // Converted to the interface before becoming void, because a void pointer keeps the bare
    // address and the receiver can only cast it back to the type it was made from.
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

// Only logs the call and queues the handler; it completes when the test accepts or fails it,
// oldest first across both overloads.
void FakeConnector::connect(int tcpPort, const std::vector<vx::natecho::AgentId>& acceptedAgentIds,
                            const vx::natecho::ConnectionHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({true, tcpPort, acceptedAgentIds});
    pending_.push_back(handler);
}

void FakeConnector::connect(const vx::natecho::ConnectionHandler& handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The false marks the overload without port and agent list; the 0 and the empty list are mere
    // fillers.
    calls_.push_back({false, 0, {}});
    pending_.push_back(handler);
}

} // namespace vx::test
