// A listener whose process a client holds at its descriptor limit, for 25 s:
// every retry of the accept loop fails, ten times a second, and the lines
// that say so are bounded in all (the first at once, then one per interval
// with its count), the counts they tell add up to the retries that the time
// held allows, and the retries held back when the pressure goes are told by
// the listener's own timer. The listener runs in a child process with a
// lowered descriptor limit; this process is its client, on loopback.

#include "asio/AsioFactory.h"
#include "asio/Socket.h"
#include "support/AsioLoop.h"

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vx::ravlet::asio {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

/// Connections the listener takes before it is at its limit.
constexpr int TAKEN = 40;
/// How long the client holds the listener at its limit.
constexpr seconds AT_LIMIT(25);
/// The pause of the accept loop between two failed accepts.
constexpr int64_t RETRY_MS = 100;

int64_t sinceMs(Clock::time_point start, Clock::time_point at) {
    return std::chrono::duration_cast<milliseconds>(at - start).count();
}

// The lines of one logger with the time each was written.
class TimedLines : public log4cxx::AppenderSkeleton {
public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    void close() override {}
    bool requiresLayout() const override { return false; }
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::string text;
        log4cxx::helpers::Transcoder::encode(event->getMessage(), text);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(Line{Clock::now(), text});
    }
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

void report(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The listener's side, in the child: its report goes to `out`, a line at a
// time ("port P", "ready", then "line <ms> <text>" for every line of its
// logger, ms counted from the first failure, "released <ms>", "accepted
// after release <n>", "lines at close <n>"). The exit code says how far it got.
int runListener(int out) {
    const auto logger = log4cxx::Logger::getLogger("vx.test.acceptLimit");
    const auto lines = std::make_shared<TimedLines>();
    logger->setAdditivity(false);
    // Its warnings only: the accepted sockets, which share the logger, trace their closing.
    logger->setLevel(log4cxx::Level::getWarn());
    logger->addAppender(lines);
    const auto countLines = [&lines] { return lines->lines().size(); };

    AsioFactory factory;
    const IIoServicePtr loop = factory.createIoService();
    const auto listener = std::dynamic_pointer_cast<Socket>(
        factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, true, true, false, false, ""));
    listener->setLogger(logger);
    std::vector<ISocketPtr> accepted;
    listener->asyncAccept(
        [&accepted](ISocketPtr socket, const boost::system::error_code&) { accepted.push_back(std::move(socket)); });
    report(out, "port " + std::to_string(listener->getLocalPort()) + "\n");

    // The sanitizers check a dynamic type the first time through a pipe,
    // which cannot be made at the limit: every path runs once before it (an
    // accept, a log line, a timer).
    if (!vx::test::runUntil(
            loop, [&] { return accepted.size() == 1; }, seconds(30))) {
        return 2;
    }
    accepted.clear();
    LOG4CXX_WARN(logger, "warm-up " << 1 << std::string("x"));
    {
        auto timer = factory.createDeadlineTimer(loop);
        bool fired = false;
        timer->asyncWait([&](const boost::system::error_code&) { fired = true; });
        if (!vx::test::runUntil(loop, [&] { return fired; })) {
            return 3;
        }
    }
    const size_t warmUpLines = countLines();

    // Room for TAKEN more descriptors: the accepted connections fill it.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + TAKEN);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 4;
    }
    report(out, "ready\n");
    if (!vx::test::runUntil(
            loop, [&] { return countLines() > warmUpLines; }, seconds(60))) {
        return 5;
    }
    const Clock::time_point first = lines->lines()[warmUpLines].at;
    // Held at the limit; the loop runs on.
    vx::test::runUntil(
        loop, [&] { return Clock::now() >= first + AT_LIMIT; }, AT_LIMIT + seconds(5));

    // The pressure goes: the connections taken close, the next retry takes the waiting one.
    const size_t taken = accepted.size();
    accepted.clear();
    const Clock::time_point released = Clock::now();
    if (!vx::test::runUntil(
            loop, [&] { return !accepted.empty(); }, seconds(30))) {
        return 6;
    }
    // The rest of those that waited come in a moment; the flush comes seconds later.
    vx::test::runUntil(
        loop, [&] { return static_cast<int>(accepted.size() + taken) == TAKEN + 5; }, seconds(5));
    // What was held back is told by the listener's timer, an interval after its last line.
    const auto toldAfterRelease = [&] {
        for (const auto& line : lines->lines()) {
            if (line.at >= released) {
                return true;
            }
        }
        return false;
    };
    vx::test::runUntil(loop, toldAfterRelease,
                       milliseconds(Socket::PEER_WARNING_INTERVAL.total_milliseconds()) + seconds(20));
    const size_t beforeClose = countLines();
    listener->close();
    vx::test::runUntilIdle(loop, seconds(5));

    const auto all = lines->lines();
    for (size_t i = warmUpLines; i < beforeClose; ++i) {
        report(out, "line " + std::to_string(sinceMs(first, all[i].at)) + " " + all[i].text + "\n");
    }
    report(out, "taken " + std::to_string(taken) + "\n");
    report(out, "released " + std::to_string(sinceMs(first, released)) + "\n");
    report(out, "accepted after release " + std::to_string(accepted.size()) + "\n");
    report(out, "lines at close " + std::to_string(all.size() - beforeClose) + "\n");
    return 0;
}

// Reads the child's report a line at a time, within a time limit.
class ReportReader {
public:
    explicit ReportReader(int fd) : fd_(fd) {}

    /// The next line; empty once the report ended or the limit passed.
    std::string next(Clock::time_point giveUp) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const int64_t left = sinceMs(Clock::now(), giveUp);
            if (left <= 0) {
                return std::string();
            }
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(std::min<int64_t>(left, 1000))) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                return std::string();
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// Plain blocking connections to the listener, closed at the end however the test ends.
class Clients {
public:
    ~Clients() {
        for (const int fd : fds_) {
            ::close(fd);
        }
    }
    bool connect(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        fds_.push_back(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }

private:
    std::vector<int> fds_;
};

// The child, ended and reaped however the test ends.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    /// The exit code; -1 when it did not exit normally.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

TEST(SocketAcceptLimitLab, FailedAcceptsAtTheDescriptorLimitAreBoundedWithTrueCounts) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        int code = 1;
        try {
            code = runListener(fds[1]);
        } catch (...) {
            code = 1;
        }
        ::close(fds[1]);
        ::_exit(code);
    }
    ::close(fds[1]);
    Child child(pid);
    ReportReader reader(fds[0]);
    const Clock::time_point giveUp = Clock::now() + AT_LIMIT + seconds(120);
    Clients clients;

    const std::string portLine = reader.next(giveUp);
    ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
    const auto port = static_cast<uint16_t>(std::stoi(portLine.substr(5)));
    ASSERT_TRUE(clients.connect(port)); // the warm-up
    ASSERT_EQ(reader.next(giveUp), "ready");
    // More than the listener can take: the rest wait in its backlog.
    for (int i = 0; i < TAKEN + 5; ++i) {
        ASSERT_TRUE(clients.connect(port)) << i;
    }
    std::vector<std::string> report;
    for (std::string line = reader.next(giveUp); !line.empty(); line = reader.next(giveUp)) {
        report.push_back(line);
    }
    ::close(fds[0]);
    ASSERT_EQ(child.wait(), 0) << ::testing::PrintToString(report);

    const std::string failed = "Error accepting connection on local port " + std::to_string(port) + ": " +
                               boost::system::error_code(boost::asio::error::no_descriptors).message() +
                               "; accepting again";
    const std::regex lineFormat("line ([0-9]+) (.*)");
    const std::regex counted(" \\(([0-9]+) accepts failed since the last such line\\)");
    struct Told {
        int64_t atMs;
        uint64_t count;
    };
    std::vector<Told> told;
    int64_t releasedMs = -1;
    int64_t taken = -1;
    int64_t acceptedAfterRelease = -1;
    std::string rest;
    for (const auto& line : report) {
        std::smatch match;
        if (std::regex_match(line, match, lineFormat)) {
            const std::string text = match[2].str();
            ASSERT_EQ(text.rfind(failed, 0), 0u) << text;
            const std::string suffix = text.substr(failed.size());
            std::smatch count;
            if (told.empty()) {
                // The first of the kind, at once and as it is.
                EXPECT_EQ(suffix, "");
                told.push_back(Told{std::stoll(match[1].str()), 1});
            } else {
                ASSERT_TRUE(std::regex_match(suffix, count, counted)) << text;
                told.push_back(Told{std::stoll(match[1].str()), std::stoull(count[1].str())});
            }
        } else if (line.rfind("released ", 0) == 0) {
            releasedMs = std::stoll(line.substr(9));
        } else if (line.rfind("taken ", 0) == 0) {
            taken = std::stoll(line.substr(6));
        } else if (line.rfind("accepted after release ", 0) == 0) {
            acceptedAfterRelease = std::stoll(line.substr(23));
        } else {
            rest += line + "\n";
        }
    }
    ASSERT_GE(releasedMs, AT_LIMIT.count() * 1000) << rest;
    // The connections that waited while it was at the limit are all taken once the pressure goes.
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, TAKEN);
    EXPECT_EQ(acceptedAfterRelease, TAKEN + 5 - taken);
    // Nothing was left for the close to tell.
    EXPECT_NE(rest.find("lines at close 0\n"), std::string::npos) << rest;

    // At most one line per interval while held (25 s: at 0, 10 and 20 s at the
    // earliest), then the one that tells what was held back when it went.
    const int64_t intervalMs = Socket::PEER_WARNING_INTERVAL.total_milliseconds();
    ASSERT_GE(told.size(), 2u);
    EXPECT_LE(told.size(), static_cast<size_t>(AT_LIMIT.count() * 1000 / intervalMs + 2));
    for (size_t i = 1; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t sincePrevious = told[i].atMs - told[i - 1].atMs;
        // The clocks of the limiter and of the appender differ by the time it takes to write a line.
        EXPECT_GE(sincePrevious, intervalMs - 50);
        // Each count is of retries that came since the previous line, 100 ms
        // apart at the most often, and none after the release.
        const int64_t failingMs = std::min(told[i].atMs, releasedMs) - told[i - 1].atMs;
        EXPECT_GE(told[i].count, 1u);
        EXPECT_LE(static_cast<int64_t>(told[i].count), failingMs / RETRY_MS + 1);
    }
    // The last one is the listener's timer telling what the release left held back.
    EXPECT_GT(told.back().atMs, releasedMs);
    uint64_t total = 0;
    for (const Told& line : told) {
        total += line.count;
    }
    // Every retry that failed is counted once: no more than the time held
    // allows, and (however loaded the machine) no fewer than one a second.
    EXPECT_LE(static_cast<int64_t>(total), releasedMs / RETRY_MS + 2);
    EXPECT_GE(static_cast<int64_t>(total), releasedMs / 1000);
}

} // namespace
} // namespace vx::ravlet::asio
