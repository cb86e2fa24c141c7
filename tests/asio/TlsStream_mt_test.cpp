// TLS client sockets on two loop threads, against a TLS echo server on
// loopback: a read and a write under way at once on each socket, as on a
// plain TCP socket, and a host that closes or lets go of its sockets while
// their reads and writes go on in steps. Every step of a TLS socket's
// operations uses its one TLS stream; no two may run at once, nor use a
// stream that is gone.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/IoService.h"

#include "support/AsioLoop.h"
#include "support/Eventually.h"
#include "support/Spin.h"
#include "support/TlsEchoServer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vx::ravlet::asio {
namespace {

using boost::system::error_code;

constexpr int LOOP_THREADS = 2;

// `count` TLS client sockets connected to `server`, and with `handshake`
// their handshakes done, on the test's thread; empty when one failed.
// `verifyPeer`: the server's self-signed certificate is checked, and refused.
std::vector<ISocketPtr> connectTls(AsioFactory& factory, const IIoServicePtr& loop,
                                   const vx::test::TlsEchoServer& server, int count, bool handshake = true,
                                   bool verifyPeer = false) {
    std::vector<ISocketPtr> sockets;
    std::atomic<int> connected{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < count; ++i) {
        auto socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, true, true, true,
                                           verifyPeer, "127.0.0.1");
        socket->open();
        socket->asyncConnect(Endpoint("127.0.0.1", server.port(), IPV4, 1),
                             [socket = socket.get(), handshake, &connected, &failed](const error_code& ec) {
                                 if (ec || !handshake) {
                                     ++(ec ? failed : connected);
                                     return;
                                 }
                                 socket->asyncHandshake([&connected, &failed](const error_code& handshakeEc) {
                                     ++(handshakeEc ? failed : connected);
                                 });
                             });
        sockets.push_back(socket);
    }
    if (!vx::test::runUntil(
            loop, [&] { return connected.load() + failed.load() == count; }, std::chrono::seconds(120)) ||
        failed.load() != 0) {
        sockets.clear();
    }
    return sockets;
}

// Runs the loop on LOOP_THREADS threads until it runs out of work or is stopped.
class LoopThreads {
public:
    explicit LoopThreads(const IIoServicePtr& loop) : loop_(loop) {
        // The handshakes ran the loop out of work, which stopped it.
        dynamic_cast<IoService&>(*loop_).getIoService().restart();
        for (int i = 0; i < LOOP_THREADS; ++i) {
            threads_.emplace_back([loop] { loop->run(); });
        }
    }
    ~LoopThreads() {
        loop_->stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

private:
    IIoServicePtr loop_;
    std::vector<std::thread> threads_;
};

uint8_t patternByte(int socket, int round, std::size_t at) {
    return static_cast<uint8_t>(socket * 131 + round * 31 + at * 7 + (at >> 9));
}

// ---------------------------------------------------------------------------
// A read and a write under way at once

struct ExchangeRow {
    const char* name;
    bool hostStrand; // every handler of a socket wrapped in one strand of the host's
};
const ExchangeRow EXCHANGE_ROWS[] = {
    {"Unwrapped", false},
    {"InAHostStrand", true},
};

// One socket's rounds: each writes SIZE bytes of its own while it reads the
// SIZE bytes the server sends back, both started at once; the next round
// starts once both have completed.
struct Exchange {
    static constexpr std::size_t SIZE = 96 * 1024;

    int index = 0;
    ISocketPtr socket;
    IStrandPtr strand;
    std::vector<uint8_t> out = std::vector<uint8_t>(SIZE);
    std::vector<uint8_t> in = std::vector<uint8_t>(SIZE);
    std::atomic<int> round{0};
    std::atomic<int> pending{0};
    std::atomic<int> failures{0};
    std::atomic<int> wrongBytes{0};
};

class TlsExchange : public ::testing::TestWithParam<ExchangeRow> {
protected:
    static constexpr int ROUNDS = 12;

    void startRound(Exchange& exchange) {
        const int round = exchange.round.load();
        for (std::size_t at = 0; at < Exchange::SIZE; ++at) {
            exchange.out[at] = patternByte(exchange.index, round, at);
        }
        std::memset(exchange.in.data(), 0, Exchange::SIZE);
        exchange.pending = 2;
        ReadHandler read = [this, &exchange, round](const error_code& ec, std::size_t bytes) {
            if (ec || bytes != Exchange::SIZE) {
                ++exchange.failures;
            } else {
                for (std::size_t at = 0; at < Exchange::SIZE; ++at) {
                    if (exchange.in[at] != patternByte(exchange.index, round, at)) {
                        ++exchange.wrongBytes;
                        break;
                    }
                }
            }
            finishHalf(exchange);
        };
        WriteHandler write = [this, &exchange](const error_code& ec, std::size_t bytes) {
            if (ec || bytes != Exchange::SIZE) {
                ++exchange.failures;
            }
            finishHalf(exchange);
        };
        if (exchange.strand) {
            read = exchange.strand->wrapReadHandler(read);
            write = exchange.strand->wrapWriteHandler(write);
        }
        exchange.socket->asyncRead(exchange.in.data(), Exchange::SIZE, read);
        exchange.socket->asyncSendToTcp(exchange.out.data(), Exchange::SIZE, write);
    }

    // Called by each half's handler; the later of the two starts the next round.
    void finishHalf(Exchange& exchange) {
        if (--exchange.pending != 0) {
            return;
        }
        if (exchange.failures.load() != 0 || exchange.wrongBytes.load() != 0) {
            done_ += ROUNDS - exchange.round.load();
            return;
        }
        ++done_;
        if (++exchange.round < ROUNDS) {
            startRound(exchange);
        }
    }

    std::atomic<int> done_{0};
};

// Ten sockets, each with a read and a write under way at once on two loop
// threads, every round checked byte for byte: the steps of a socket's read
// and of its write never run at once on its TLS stream, whether the host
// wraps its handlers in a strand or not.
TEST_P(TlsExchange, AReadAndAWriteGoOnAtOnce) {
    constexpr int SOCKETS = 10;
    const ExchangeRow& row = GetParam();
    vx::test::TlsEchoServer server;
    ASSERT_NE(server.port(), 0);
    AsioFactory factory;
    const IIoServicePtr loop = factory.createIoService();
    const std::vector<ISocketPtr> sockets = connectTls(factory, loop, server, SOCKETS);
    ASSERT_EQ(sockets.size(), static_cast<std::size_t>(SOCKETS));
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (int i = 0; i < SOCKETS; ++i) {
        exchanges.push_back(std::make_unique<Exchange>());
        exchanges.back()->index = i;
        exchanges.back()->socket = sockets[i];
        if (row.hostStrand) {
            exchanges.back()->strand = factory.createStrand(loop);
        }
    }
    for (auto& exchange : exchanges) {
        startRound(*exchange);
    }
    bool allDone = false;
    {
        LoopThreads threads(loop);
        allDone = vx::test::eventuallyWhileProgressing([&] { return done_.load() == SOCKETS * ROUNDS; },
                                                       [&] { return done_.load(); }, std::chrono::seconds(60));
        for (const auto& socket : sockets) {
            socket->close();
        }
        // Whatever is still under way ends with the close.
        vx::test::eventually([&] {
            for (const auto& exchange : exchanges) {
                if (exchange->pending.load() != 0) {
                    return false;
                }
            }
            return true;
        });
    }
    EXPECT_TRUE(allDone) << done_.load() << " of " << SOCKETS * ROUNDS << " rounds done";
    for (const auto& exchange : exchanges) {
        SCOPED_TRACE(exchange->index);
        EXPECT_EQ(exchange->failures.load(), 0);
        EXPECT_EQ(exchange->wrongBytes.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TlsExchange, ::testing::ValuesIn(EXCHANGE_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A host that ends its sockets while their reads and writes go on

enum class End { CLOSE, LET_GO };

struct EndRow {
    const char* name;
    End end;
};
const EndRow END_ROWS[] = {
    {"Closed", End::CLOSE},
    {"LetGo", End::LET_GO},
};

// Each socket writes WRITE_SIZE bytes, which the server echoes, while it
// reads far more than that: the read never completes by itself.
struct EndlessReads {
    static constexpr std::size_t WRITE_SIZE = 1 << 20;
    static constexpr std::size_t READ_SIZE = 4 * WRITE_SIZE;

    explicit EndlessReads(const std::vector<ISocketPtr>& sockets) {
        for (const auto& socket : sockets) {
            out.emplace_back(new uint8_t[WRITE_SIZE]);
            std::memset(out.back().get(), 0x5a, WRITE_SIZE);
            in.emplace_back(new uint8_t[READ_SIZE]);
            socket->asyncRead(in.back().get(), READ_SIZE, [this](const error_code& ec, std::size_t) {
                if (ec) {
                    ++readsFailed;
                }
            });
            socket->asyncSendToTcp(out.back().get(), WRITE_SIZE,
                                   [this](const error_code&, std::size_t) { ++writesEnded; });
        }
    }

    // Never freed before the operations end; pages of `in` that nobody
    // touches cost nothing.
    std::vector<std::unique_ptr<uint8_t[]>> out;
    std::vector<std::unique_ptr<uint8_t[]>> in;
    std::atomic<int> readsFailed{0};
    std::atomic<int> writesEnded{0};
};

class TlsEnd : public ::testing::TestWithParam<EndRow> {};

// The host closes (or lets go of) every socket on its own thread while their
// reads and writes go on, a little later each round: every read then ends
// with an error, every write ends, and no step uses a stream that is closed
// under it or gone.
TEST_P(TlsEnd, AHostEndsSocketsWhoseReadsAndWritesGoOn) {
    constexpr int ROUNDS = 5;
    constexpr int SOCKETS = 10;
    const EndRow& row = GetParam();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        vx::test::TlsEchoServer server;
        ASSERT_NE(server.port(), 0);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        std::vector<ISocketPtr> sockets = connectTls(factory, loop, server, SOCKETS);
        ASSERT_EQ(sockets.size(), static_cast<std::size_t>(SOCKETS));
        EndlessReads traffic(sockets);
        bool allEnded = false;
        {
            LoopThreads threads(loop);
            vx::test::spin(std::chrono::microseconds(round * 1597));
            if (row.end == End::CLOSE) {
                for (const auto& socket : sockets) {
                    socket->close();
                }
            } else {
                sockets.clear();
            }
            allEnded = vx::test::eventually(
                [&] { return traffic.readsFailed.load() == SOCKETS && traffic.writesEnded.load() == SOCKETS; },
                std::chrono::seconds(60));
        }
        ASSERT_TRUE(allEnded) << traffic.readsFailed.load() << " reads failed and " << traffic.writesEnded.load()
                              << " writes ended of " << SOCKETS;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TlsEnd, ::testing::ValuesIn(END_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

class TlsHandshakeEnd : public ::testing::TestWithParam<EndRow> {};

// The host closes (or lets go of) every socket while its handshake goes on,
// one that checks the server's certificate (and refuses it, self-signed):
// every handshake ends, and none takes a step on a stream, or asks a
// certificate verifier, that is gone.
TEST_P(TlsHandshakeEnd, AHostEndsSocketsWhoseHandshakesGoOn) {
    constexpr int ROUNDS = 5;
    constexpr int SOCKETS = 10;
    const EndRow& row = GetParam();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        vx::test::TlsEchoServer server;
        ASSERT_NE(server.port(), 0);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        std::vector<ISocketPtr> sockets = connectTls(factory, loop, server, SOCKETS, false, true);
        ASSERT_EQ(sockets.size(), static_cast<std::size_t>(SOCKETS));
        std::atomic<int> ended{0};
        for (const auto& socket : sockets) {
            socket->asyncHandshake([&ended](const error_code&) { ++ended; });
        }
        bool allEnded = false;
        {
            LoopThreads threads(loop);
            vx::test::spin(std::chrono::microseconds(round * 397));
            if (row.end == End::CLOSE) {
                for (const auto& socket : sockets) {
                    socket->close();
                }
            } else {
                sockets.clear();
            }
            allEnded = vx::test::eventually([&] { return ended.load() == SOCKETS; }, std::chrono::seconds(60));
        }
        ASSERT_TRUE(allEnded) << ended.load() << " of " << SOCKETS << " handshakes ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TlsHandshakeEnd, ::testing::ValuesIn(END_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// The host stops the loop while the reads and writes go on, then ends it and,
// on a thread of its own meanwhile, lets go of its sockets: what the end
// destroys uncalled (steps queued in a socket's strand, reads and writes of
// its TCP socket, with the handlers they hold) lets go of the TLS stream once
// the end is complete, and every socket and stream is gone (a leak is
// reported at exit under AddressSanitizer).
TEST(TlsLoopEnd, AHostLetsGoOfSocketsWhileTheLoopEndsUnderTheirReadsAndWrites) {
    constexpr int ROUNDS = 5;
    constexpr int SOCKETS = 10;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        vx::test::TlsEchoServer server;
        ASSERT_NE(server.port(), 0);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        std::vector<ISocketPtr> sockets = connectTls(factory, loop, server, SOCKETS);
        ASSERT_EQ(sockets.size(), static_cast<std::size_t>(SOCKETS));
        std::vector<std::weak_ptr<ISocket>> watched(sockets.begin(), sockets.end());
        EndlessReads traffic(sockets);
        {
            LoopThreads threads(loop);
            vx::test::spin(std::chrono::microseconds(round * 1597));
        }
        std::thread host([&] {
            vx::test::spin(std::chrono::microseconds(round * 61));
            sockets.clear();
        });
        loop->shutDown();
        host.join();
        for (const auto& socket : watched) {
            EXPECT_TRUE(socket.expired());
        }
    }
}

} // namespace
} // namespace vx::ravlet::asio
