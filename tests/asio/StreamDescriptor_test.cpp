/*
 * Checks on a single thread how a stream descriptor made by the factory waits for readability,
 * cancels, closes and takes over a file descriptor. The fixture opens a pipe for each test; most
 * tests hand its read end to the descriptor and collect results in one vector. Handlers run only
 * inside the loop's run(), so a test first starts, cancels or closes, then runs the loop and looks
 * at what was collected.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"

namespace vx::ravlet::asio {
namespace {

struct Completion {
    boost::system::error_code ec;
    size_t bytes;
};

// Only EBADF means closed; another fcntl error still counts as open. The number may be reused, so
// ask before anything else opens a descriptor.
bool isOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A pipe whose read end the descriptor under test may take over.
class StreamDescriptorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        // Once handed over, the read end is the descriptor's to close; a second close here could
        // hit a reused number.
        if (fds_[0] >= 0 && ownRead_) {
            ::close(fds_[0]);
        }
        ::close(fds_[1]);
    }

    // The descriptor owns the read end from here on.
    void assignReadEnd(IStreamDescriptor& descriptor) {
        descriptor.assign(fds_[0]);
        // Cleared only after assign returns: if it throws, TearDown still closes the read end.
        // fds_[0] keeps the number so that tests can probe it.
        ownRead_ = false;
    }

    ReadHandler record() {
        return [this](const boost::system::error_code& ec, size_t bytes) { completions_.push_back({ec, bytes}); };
    }

    AsioFactory factory_;
    IIoServicePtr loop_ = factory_.createIoService();
    int fds_[2] = {-1, -1};
    bool ownRead_ = true;
    std::vector<Completion> completions_;
};

TEST_F(StreamDescriptorTest, ReadableWaitReadsNothing) {
    auto descriptor = factory_.createStreamDescriptor(loop_);
    assignReadEnd(*descriptor);
    ASSERT_EQ(write(fds_[1], "abc", 3), 3);
    descriptor->asyncWaitReadable(record());
    loop_->run();
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_FALSE(completions_[0].ec);
    EXPECT_EQ(completions_[0].bytes, 0u);
    char buffer[8];
    EXPECT_EQ(read(fds_[0], buffer, sizeof buffer), 3); // the data was left for the owner
    // pipe() made this end blocking, so the flag was set by the descriptor: an owner's read on a
    // drained pipe gives EAGAIN.
    EXPECT_NE(fcntl(fds_[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(StreamDescriptorTest, EmptyDescriptor) {
    auto descriptor = factory_.createStreamDescriptor(loop_);
    EXPECT_NO_THROW(descriptor->close());
    EXPECT_THROW(descriptor->cancel(), boost::system::system_error);
    // With nothing assigned the wait does not throw as cancel does; its error arrives through the
    // handler, and not before the loop runs.
    descriptor->asyncWaitReadable(record());
    EXPECT_TRUE(completions_.empty());
    loop_->run();
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].ec, boost::asio::error::bad_descriptor);
}

TEST_F(StreamDescriptorTest, AssignTwiceThrowsAndKeepsTheFirst) {
    auto descriptor = factory_.createStreamDescriptor(loop_);
    assignReadEnd(*descriptor);
    // A duplicate, so closing it leaves fds_[1] open for the write below.
    const int other = dup(fds_[1]);
    ASSERT_GE(other, 0);
    EXPECT_THROW(descriptor->assign(other), boost::system::system_error);
    EXPECT_TRUE(isOpenFd(other)); // a refused descriptor stays the caller's
    ::close(other);
    ASSERT_EQ(write(fds_[1], "x", 1), 1);
    descriptor->asyncWaitReadable(record());
    loop_->run();
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_FALSE(completions_[0].ec);
}

TEST_F(StreamDescriptorTest, CancelAbortsTheWaitAndKeepsTheDescriptor) {
    auto descriptor = factory_.createStreamDescriptor(loop_);
    assignReadEnd(*descriptor);
    descriptor->asyncWaitReadable([this, descriptor](const boost::system::error_code& ec, size_t bytes) {
        completions_.push_back({ec, bytes});
        // Written only after the abort, so the first wait cannot end by finding data. The new wait
        // starts inside the handler, which keeps run() from returning early.
        ASSERT_EQ(write(fds_[1], "x", 1), 1);
        descriptor->asyncWaitReadable(record());
    });
    descriptor->cancel();
    loop_->run();
    ASSERT_EQ(completions_.size(), 2u);
    EXPECT_EQ(completions_[0].ec, boost::asio::error::operation_aborted);
    EXPECT_FALSE(completions_[1].ec);
    EXPECT_TRUE(isOpenFd(fds_[0]));
}

TEST_F(StreamDescriptorTest, CloseAbortsTheWaitAndClosesTheDescriptor) {
    auto descriptor = factory_.createStreamDescriptor(loop_);
    assignReadEnd(*descriptor);
    descriptor->asyncWaitReadable(record());
    descriptor->close();
    // The number is released by close() itself; only the abort waits for the loop.
    EXPECT_FALSE(isOpenFd(fds_[0]));
    EXPECT_NO_THROW(descriptor->close());
    loop_->run();
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].ec, boost::asio::error::operation_aborted);
}

TEST_F(StreamDescriptorTest, DestructorClosesAndAbortsPendingWait) {
    {
        auto descriptor = factory_.createStreamDescriptor(loop_);
        assignReadEnd(*descriptor);
        descriptor->asyncWaitReadable(record());
    }
    // A pending wait must not keep the descriptor alive, or the read end would still be open here.
    EXPECT_FALSE(isOpenFd(fds_[0]));
    loop_->run();
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].ec, boost::asio::error::operation_aborted);
}

TEST_F(StreamDescriptorTest, RegularFileIsAccepted) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The duplicate outlives fclose, which closes only the stream's own number.
    const int fd = dup(fileno(file));
    fclose(file);
    auto descriptor = factory_.createStreamDescriptor(loop_);
    // Linux epoll refuses regular files with EPERM, which assign must not pass on as a failure.
    EXPECT_NO_THROW(descriptor->assign(fd));
    descriptor->close();
    EXPECT_FALSE(isOpenFd(fd));
}

} // namespace
} // namespace vx::ravlet::asio
