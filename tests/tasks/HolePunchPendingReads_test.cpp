// The hole-punch task's table of pending socket reads on its own: which
// registrant a completed read reaches, and which reads are dropped.

#include "HolePunchPendingReads.h"

#include "asio/SocketBuffer.h"
#include "support/StubSocket.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <memory>
#include <vector>

namespace vx::test {
namespace {

using ravlet::HolePunchPendingReads;
namespace asio = ravlet::asio;

/// How a registrant heard of its read.
struct Heard {
    boost::system::error_code error;
    /// The completed read's buffer, or null for a read ended before it completed.
    const asio::SocketBuffer* reply;
    bool operator==(const Heard& other) const { return error == other.error && reply == other.reply; }
};

TEST(HolePunchPendingReads, ACompletedReadReachesItsRegistrantOrIsDropped) {
    // What happens between the registration on socket A and a read completing.
    enum class Before { NOTHING, A_GONE, A_ENDED, A_FORGOTTEN };
    // The socket the read completes on: A, or B (made after the registration).
    enum class On { A, B };
    struct Case {
        const char* name;
        Before before;
        On on;
        bool delivered;
        /// Whether A's registrant hears the completion (or, ended, the abort).
        bool heard;
        std::size_t registrationsLeft;
    };
    const std::vector<Case> cases = {
        {"registered socket", Before::NOTHING, On::A, true, true, 0},
        {"socket gone meanwhile", Before::A_GONE, On::A, false, false, 0},
        // A's registration stays until A's own completion comes.
        {"a new socket after a gone one", Before::A_GONE, On::B, false, false, 1},
        {"unknown socket", Before::NOTHING, On::B, false, false, 1},
        {"read its registrant ended", Before::A_ENDED, On::A, false, true, 0},
        {"read its registrant forgot", Before::A_FORGOTTEN, On::A, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HolePunchPendingReads reads;
        std::vector<Heard> heard;
        auto a = std::make_shared<StubSocket>();
        reads.add(a, [&heard](const boost::system::error_code& error, const asio::SocketBuffer* reply) {
            heard.push_back({error, reply});
        });
        // The read's buffer holds its socket weakly, as the engine's does.
        asio::SocketBuffer fromA(a, asio::Endpoint(), 20);
        switch (c.before) {
        case Before::NOTHING:
            break;
        case Before::A_GONE:
            a.reset();
            break;
        case Before::A_ENDED:
            EXPECT_TRUE(reads.end(a));
            EXPECT_FALSE(reads.end(a));
            break;
        case Before::A_FORGOTTEN:
            EXPECT_TRUE(reads.forget(a));
            EXPECT_FALSE(reads.forget(a));
            break;
        }
        // Made now, B may take the place of a gone A.
        const auto b = std::make_shared<StubSocket>();
        asio::SocketBuffer fromB(b, asio::Endpoint(), 20);
        const auto& reply = c.on == On::A ? fromA : fromB;

        EXPECT_EQ(reads.complete(boost::asio::error::connection_refused, reply), c.delivered);
        std::vector<Heard> expected;
        if (c.heard) {
            expected.push_back(c.before == Before::A_ENDED ? Heard{boost::asio::error::operation_aborted, nullptr}
                                                           : Heard{boost::asio::error::connection_refused, &reply});
        }
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(reads.size(), c.registrationsLeft);
        // One registration, one report: a second completion of the same read is dropped.
        EXPECT_FALSE(reads.complete({}, reply));
        EXPECT_EQ(heard.size(), expected.size());
    }
}

TEST(HolePunchPendingReads, ARegistrantMayRegisterTheSocketsNextReadWhenItHearsOne) {
    HolePunchPendingReads reads;
    const auto socket = std::make_shared<StubSocket>();
    const asio::SocketBuffer reply(socket, asio::Endpoint(), 20);
    int first = 0;
    int second = 0;
    reads.add(socket, [&](const boost::system::error_code&, const asio::SocketBuffer*) {
        ++first;
        reads.add(socket, [&second](const boost::system::error_code&, const asio::SocketBuffer*) { ++second; });
    });
    EXPECT_TRUE(reads.complete({}, reply));
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads.complete({}, reply));
    EXPECT_FALSE(reads.complete({}, reply));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

} // namespace
} // namespace vx::test
