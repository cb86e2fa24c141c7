// The event loop's end against host threads: a host owns objects made on the
// loop (sockets, timers, descriptors, strands, work guards, and what holds
// them) and closes, cancels, uses and lets go of them on threads of its own,
// at any moment, also while the loop ends, while the loop's owner lets it go,
// and after. The end frees asio's records of descriptors and timers; nothing
// of a host's may overlap that. Under AddressSanitizer or ThreadSanitizer an
// overlap fails here (a double free, a use after free, a race), without them
// it crashes now and then.

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/IoService.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "support/Loopback.h"
#include "support/ReturnsWithin.h"
#include "support/Spin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vx::ravlet::asio {
namespace {

using Token = std::shared_ptr<int>;

// What one host thread owns: objects with operations pending on the loop,
// whose handlers hold a token (and, for some, another object of the loop:
// the end lets go of those on its own thread while the host lets go of the
// rest on its).
struct Owned {
    std::vector<IDeadlineTimerPtr> timers;
    std::vector<ISocketPtr> sockets;
    std::vector<IStreamDescriptorPtr> descriptors;
    std::vector<int> pipeWriteEnds;
    std::vector<IStrandPtr> strands;
    std::vector<IWorkPtr> works;
    std::vector<Callback> strandCallbacks;
    Endpoint sender;
    char buffer[64];

    ~Owned() {
        for (const int fd : pipeWriteEnds) {
            ::close(fd);
        }
    }
};

ISocketPtr openSocket(IAsioFactory& factory, const IIoServicePtr& loop, bool tcp) {
    auto socket = factory.createSocket(loop, boost::asio::ip::make_address("127.0.0.1"), 0, tcp, true, false, false,
                                       std::string());
    socket->open();
    return socket;
}

// Fills `owned` with `count` objects of each kind, each with an operation pending.
void makePending(IAsioFactory& factory, const IIoServicePtr& loop, Owned& owned, int count, uint16_t tcpPort,
                 const Token& token, std::atomic<int>& called) {
    for (int i = 0; i < count; ++i) {
        auto timer = factory.createDeadlineTimer(loop);
        boost::posix_time::time_duration hour = boost::posix_time::hours(1);
        timer->expiresFromNow(hour);
        // Half the timers' handlers hold another timer of the loop: the end lets go of it.
        auto heldByHandler = i % 2 == 0 ? factory.createDeadlineTimer(loop) : IDeadlineTimerPtr();
        timer->asyncWait([token, heldByHandler, &called](const boost::system::error_code& ec) {
            if (!ec) {
                ++called;
            }
        });
        owned.timers.push_back(timer);

        auto udp = openSocket(factory, loop, false);
        udp->asyncReceiveFrom(owned.sender, owned.buffer, sizeof owned.buffer,
                              [token, &called](const boost::system::error_code& ec, size_t) {
                                  if (!ec) {
                                      ++called;
                                  }
                              });
        owned.sockets.push_back(udp);

        auto tcp = openSocket(factory, loop, true);
        tcp->asyncConnect(Endpoint("127.0.0.1", tcpPort, IPV4, 1), [token](const boost::system::error_code&) {});
        owned.sockets.push_back(tcp);

        int fds[2] = {-1, -1};
        if (::pipe(fds) == 0) {
            auto descriptor = factory.createStreamDescriptor(loop);
            descriptor->assign(fds[0]);
            descriptor->asyncWaitReadable([token, &called](const boost::system::error_code& ec, size_t) {
                if (!ec) {
                    ++called;
                }
            });
            owned.descriptors.push_back(descriptor);
            owned.pipeWriteEnds.push_back(fds[1]);
        }

        auto strand = factory.createStrand(loop);
        owned.strandCallbacks.push_back(strand->wrapCallback([token] {}));
        loop->post(strand->wrapCallback([token, udp] {}));
        owned.strands.push_back(strand);
        owned.works.push_back(factory.createWork(loop));
    }
}

// What a host thread does with its objects: a mix of closes, cancels, new
// operations (refused once the loop has ended), calls of strand-wrapped
// handlers (a rendezvous client's callbacks), and letting go.
void useAndLetGo(IAsioFactory& factory, IIoServicePtr loop, std::unique_ptr<Owned> owned, int variant) {
    // New objects too, made while the loop may be ending; the loop's owner
    // is then left to let it go.
    auto timer = factory.createDeadlineTimer(loop);
    auto strand = factory.createStrand(loop);
    auto work = factory.createWork(loop);
    loop.reset();
    for (std::size_t i = 0; i < owned->timers.size(); ++i) {
        if ((i + variant) % 3 == 0) {
            owned->timers[i]->cancel();
        } else if ((i + variant) % 3 == 1) {
            boost::posix_time::time_duration hour = boost::posix_time::hours(1);
            owned->timers[i]->expiresFromNow(hour);
            owned->timers[i]->asyncWait([](const boost::system::error_code&) {});
        }
    }
    for (std::size_t i = 0; i < owned->sockets.size(); ++i) {
        if ((i + variant) % 2 == 0) {
            owned->sockets[i]->close();
        } else {
            owned->sockets[i]->cancel();
        }
    }
    for (std::size_t i = 0; i < owned->descriptors.size(); ++i) {
        if ((i + variant) % 2 == 0) {
            owned->descriptors[i]->close();
        } else {
            owned->descriptors[i]->cancel();
        }
    }
    for (const auto& callback : owned->strandCallbacks) {
        callback();
    }
    owned.reset();
}

// Host threads let go of everything they own while the loop's owner ends the
// loop (as an engine's stop does) and lets it go: swept over many rounds so
// that the letting go falls before, during and after the end.
void endWhileHostThreadsLetGo(bool shutDownFirst) {
    constexpr int ROUNDS = 40;
    constexpr int HOSTS = 4;
    constexpr int PER_HOST = 12;
    vx::test::UnacceptingTcpListener listener;
    ASSERT_NE(listener.port, 0);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        IIoServicePtr loop = factory.createIoService();
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> weakToken = token;
        std::atomic<int> called{0};
        std::vector<std::unique_ptr<Owned>> owned;
        for (int host = 0; host < HOSTS; ++host) {
            owned.push_back(std::make_unique<Owned>());
            makePending(factory, loop, *owned.back(), PER_HOST, listener.port, token, called);
        }
        token.reset();
        // Two loop threads run what is ready, as the engine's workers do.
        std::vector<std::thread> runners;
        for (int i = 0; i < 2; ++i) {
            runners.emplace_back([loop] { loop->run(); });
        }

        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> hosts;
        for (int host = 0; host < HOSTS; ++host) {
            hosts.emplace_back([&, host, mine = std::move(owned[host]), hostLoop = loop]() mutable {
                ++ready;
                while (!go.load()) {
                }
                vx::test::spin(std::chrono::microseconds((round * 7 + host * 13) % 150));
                useAndLetGo(factory, std::move(hostLoop), std::move(mine), host + round);
            });
        }
        while (ready.load() != HOSTS) {
        }
        loop->stop();
        for (auto& runner : runners) {
            runner.join();
        }
        go = true;
        vx::test::spin(std::chrono::microseconds((round * 11) % 100));
        if (shutDownFirst) {
            loop->shutDown();
        }
        loop.reset();
        for (auto& host : hosts) {
            host.join();
        }
        // Every handler is gone: run, cancelled, or destroyed by the end.
        EXPECT_TRUE(weakToken.expired());
        EXPECT_EQ(called.load(), 0);
    }
}

TEST(LoopEndThreads, HostThreadsLetGoOfTheirObjectsWhileTheLoopEnds) { endWhileHostThreadsLetGo(true); }

TEST(LoopEndThreads, HostThreadsLetGoOfTheirObjectsWhileTheLoopIsDestroyed) { endWhileHostThreadsLetGo(false); }

// Two threads end the loop at once (two stops): both return once it has ended.
TEST(LoopEndThreads, TwoEndsAtOnceBothReturnOnceItHasEnded) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        IIoServicePtr loop = factory.createIoService();
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> weakToken = token;
        auto timer = factory.createDeadlineTimer(loop);
        boost::posix_time::time_duration hour = boost::posix_time::hours(1);
        timer->expiresFromNow(hour);
        timer->asyncWait([token](const boost::system::error_code&) {});
        token.reset();
        std::atomic<bool> go{false};
        std::atomic<int> expiredOnReturn{0};
        auto end = [&] {
            while (!go.load()) {
            }
            loop->shutDown();
            expiredOnReturn += weakToken.expired() ? 1 : 0;
        };
        std::thread first(end);
        std::thread second(end);
        go = true;
        first.join();
        second.join();
        // Whichever returned, the pending handler was gone by then.
        EXPECT_EQ(expiredOnReturn.load(), 2);
        EXPECT_FALSE(loop->post([] {}));
    }
}

// A handler the end destroys unrun is let go after asio's shutdown, on the
// ending thread: what it holds may close and destroy objects of the same
// loop, and post to it (refused), without waiting for anyone.
TEST(LoopEndThreads, WhatTheEndLetsGoMayTouchTheLoop) {
    AsioFactory factory;
    IIoServicePtr loop = factory.createIoService();
    struct ClosesOnDestruction {
        ClosesOnDestruction(IIoServicePtr l, ISocketPtr s, IDeadlineTimerPtr t, bool& p)
            : loop(std::move(l)), socket(std::move(s)), timer(std::move(t)), posted(p) {}
        ~ClosesOnDestruction() {
            socket->close();
            timer->cancel();
            posted = loop->post([] {});
        }
        IIoServicePtr loop;
        ISocketPtr socket;
        IDeadlineTimerPtr timer;
        bool& posted;
    };
    bool posted = true;
    auto closes = std::make_shared<ClosesOnDestruction>(loop, openSocket(factory, loop, false),
                                                        factory.createDeadlineTimer(loop), posted);
    auto timer = factory.createDeadlineTimer(loop);
    boost::posix_time::time_duration hour = boost::posix_time::hours(1);
    timer->expiresFromNow(hour);
    timer->asyncWait([closes](const boost::system::error_code&) {});
    const std::weak_ptr<ClosesOnDestruction> weak = closes;
    closes.reset();
    loop->shutDown();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(posted);
}

// ---------------------------------------------------------------------------
// Starts the ended loop refuses, whose handlers own what closes their object

enum class Kind { TCP, TLS, LISTENER, UDP, TIMER, DESCRIPTOR, UNASSIGNED_DESCRIPTOR };

// One object of a row's kind, made (and opened, or given a descriptor) while
// the loop is open, with what its operations read from and write to.
struct Target {
    Target(IAsioFactory& factory, const IIoServicePtr& loop, Kind kind) {
        const auto local = boost::asio::ip::make_address("127.0.0.1");
        switch (kind) {
        case Kind::TCP:
        case Kind::TLS:
        case Kind::UDP:
            socket =
                factory.createSocket(loop, local, 0, kind != Kind::UDP, true, kind == Kind::TLS, false, std::string());
            socket->open();
            break;
        case Kind::LISTENER: // listens at its first accept
            socket = factory.createSocket(loop, local, 0, true, true, false, false, std::string());
            break;
        case Kind::TIMER:
            timer = factory.createDeadlineTimer(loop);
            break;
        case Kind::DESCRIPTOR:
        case Kind::UNASSIGNED_DESCRIPTOR:
            descriptor = factory.createStreamDescriptor(loop);
            int fds[2] = {-1, -1};
            if (kind == Kind::DESCRIPTOR && ::pipe(fds) == 0) {
                descriptor->assign(fds[0]);
                writeEnd = fds[1];
            }
            break;
        }
    }
    ~Target() {
        if (writeEnd >= 0) {
            ::close(writeEnd);
        }
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    /// What a connection or a task does with its object when it goes.
    void close() {
        if (socket) {
            socket->close();
        } else if (timer) {
            timer->cancel();
        } else {
            descriptor->close();
        }
    }

    ISocketPtr socket;
    IDeadlineTimerPtr timer;
    IStreamDescriptorPtr descriptor;
    int writeEnd = -1;
    Endpoint sender;
    uint8_t buffer[64] = {};
    std::atomic<int> calls{0};
    std::atomic<int> closes{0};
};

// What a handler holds the last reference to, as a task's handler holds its
// connection: let go, it closes the very object the handler was given to,
// which takes that object's lock.
struct Closer {
    explicit Closer(std::shared_ptr<Target> t) : target(std::move(t)) {}
    ~Closer() {
        target->close();
        ++target->closes;
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    std::shared_ptr<Target> target;
};
using CloserPtr = std::shared_ptr<Closer>;

ReadHandler readHandler(CloserPtr closer) {
    return [closer = std::move(closer)](const boost::system::error_code&, size_t) { ++closer->target->calls; };
}

ConnectHandler connectHandler(CloserPtr closer) {
    return [closer = std::move(closer)](const boost::system::error_code&) { ++closer->target->calls; };
}

struct RefusedStartRow {
    const char* name;
    Kind kind;
    // Starts one operation on `target` whose handler holds `closer`.
    void (*start)(Target& target, CloserPtr closer);
};
void PrintTo(const RefusedStartRow& row, std::ostream* out) { *out << row.name; }

const RefusedStartRow REFUSED_START_ROWS[] = {
    {"ReadSome", Kind::TCP,
     [](Target& t, CloserPtr c) { t.socket->asyncReadSome(t.buffer, sizeof t.buffer, readHandler(std::move(c))); }},
    {"ReadSomeTls", Kind::TLS,
     [](Target& t, CloserPtr c) { t.socket->asyncReadSome(t.buffer, sizeof t.buffer, readHandler(std::move(c))); }},
    {"ReadExactly", Kind::TCP,
     [](Target& t, CloserPtr c) { t.socket->asyncRead(t.buffer, sizeof t.buffer, readHandler(std::move(c))); }},
    {"ReadExactlyTls", Kind::TLS,
     [](Target& t, CloserPtr c) { t.socket->asyncRead(t.buffer, sizeof t.buffer, readHandler(std::move(c))); }},
    {"WriteAll", Kind::TCP,
     [](Target& t, CloserPtr c) { t.socket->asyncSendToTcp(t.buffer, sizeof t.buffer, readHandler(std::move(c))); }},
    {"WriteAllTls", Kind::TLS,
     [](Target& t, CloserPtr c) { t.socket->asyncSendToTcp(t.buffer, sizeof t.buffer, readHandler(std::move(c))); }},
    {"SendPacketTcp", Kind::TCP,
     [](Target& t, CloserPtr c) {
         t.socket->sendPacket(std::make_shared<const std::vector<uint8_t>>(8, 0), Endpoint("127.0.0.1", 9, IPV4, 1),
                              readHandler(std::move(c)));
     }},
    {"SendPacketUdp", Kind::UDP,
     [](Target& t, CloserPtr c) {
         t.socket->sendPacket(std::make_shared<const std::vector<uint8_t>>(8, 0), Endpoint("127.0.0.1", 9, IPV4, 3),
                              readHandler(std::move(c)));
     }},
    {"Connect", Kind::TCP,
     [](Target& t, CloserPtr c) {
         t.socket->asyncConnect(Endpoint("127.0.0.1", 9, IPV4, 1), connectHandler(std::move(c)));
     }},
    {"HandshakeWithoutTls", Kind::TCP,
     [](Target& t, CloserPtr c) { t.socket->asyncHandshake(connectHandler(std::move(c))); }},
    {"Handshake", Kind::TLS, [](Target& t, CloserPtr c) { t.socket->asyncHandshake(connectHandler(std::move(c))); }},
    {"DiscardSome", Kind::TCP,
     [](Target& t, CloserPtr c) { t.socket->asyncDiscardSome(64, readHandler(std::move(c))); }},
    {"DiscardSomeTls", Kind::TLS,
     [](Target& t, CloserPtr c) { t.socket->asyncDiscardSome(64, readHandler(std::move(c))); }},
    {"Accept", Kind::LISTENER,
     [](Target& t, CloserPtr c) {
         try {
             t.socket->asyncAccept(
                 [c = std::move(c)](ISocketPtr, const boost::system::error_code&) { ++c->target->calls; });
         } catch (const boost::system::system_error&) {
             // Refused: the loop has ended.
         }
     }},
    {"SendToUdp", Kind::UDP,
     [](Target& t, CloserPtr c) {
         t.socket->asyncSendToUdp(Endpoint("127.0.0.1", 9, IPV4, 3), t.buffer, sizeof t.buffer,
                                  readHandler(std::move(c)));
     }},
    {"ReceiveFrom", Kind::UDP,
     [](Target& t, CloserPtr c) {
         t.socket->asyncReceiveFrom(t.sender, t.buffer, sizeof t.buffer, readHandler(std::move(c)));
     }},
    {"TimerWait", Kind::TIMER,
     [](Target& t, CloserPtr c) {
         boost::posix_time::time_duration hour = boost::posix_time::hours(1);
         t.timer->expiresFromNow(hour);
         t.timer->asyncWait(connectHandler(std::move(c)));
     }},
    {"DescriptorWait", Kind::DESCRIPTOR,
     [](Target& t, CloserPtr c) { t.descriptor->asyncWaitReadable(readHandler(std::move(c))); }},
    {"UnassignedDescriptorWait", Kind::UNASSIGNED_DESCRIPTOR,
     [](Target& t, CloserPtr c) { t.descriptor->asyncWaitReadable(readHandler(std::move(c))); }},
};

class RefusedStarts : public ::testing::TestWithParam<RefusedStartRow> {};

// Once the loop has ended, a start on a host's thread is refused and its
// handler let go uncalled; what the handler held then closes the object on
// that thread, which takes the object's lock: the start has let go of it by
// then, and returns.
TEST_P(RefusedStarts, AHandlerTheEndedLoopRefusesMayCloseItsObject) {
    const RefusedStartRow& row = GetParam();
    AsioFactory factory;
    const IIoServicePtr loop = factory.createIoService();
    const auto target = std::make_shared<Target>(factory, loop, row.kind);
    loop->shutDown();
    const auto returned = vx::test::returnsWithin(
        std::chrono::seconds(60), [target, start = row.start] { start(*target, std::make_shared<Closer>(target)); });
    ASSERT_TRUE(returned) << "the start still waits after 60 s: the refused handler closed its object under its lock";
    EXPECT_EQ(target->closes.load(), 1);
    EXPECT_EQ(target->calls.load(), 0);
}

// A host thread starts operations while the loop's owner ends the loop, as a
// task's thread may while an engine stops: the start the end refuses lets go
// of its handler, and the end of those it destroys, without either waiting
// for the other or for the object's lock.
TEST_P(RefusedStarts, AHandlerRefusedWhileTheLoopEndsMayCloseItsObject) {
    constexpr int ROUNDS = 20;
    constexpr int MOST_STARTS = 2000;
    const RefusedStartRow& row = GetParam();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        AsioFactory factory;
        const IIoServicePtr loop = factory.createIoService();
        const auto target = std::make_shared<Target>(factory, loop, row.kind);
        // How many started: every one's handler is let go by the time both threads are done.
        auto starts = std::make_shared<std::atomic<int>>(0);
        // The end, on a thread of its own that owns what it touches: an end
        // that waits for a start's lock for good is reported, not waited for.
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> endReturned = ended->get_future();
        std::thread([loop, ended, delay = std::chrono::microseconds((round * 37) % 400)] {
            vx::test::spin(delay);
            loop->shutDown();
            ended->set_value();
        }).detach();
        // Until one is refused (its handler let go as it returns), or up to the bound.
        const auto returned = vx::test::returnsWithin(std::chrono::seconds(60), [target, starts, start = row.start] {
            while (starts->load() < MOST_STARTS) {
                auto closer = std::make_shared<Closer>(target);
                const std::weak_ptr<Closer> weak = closer;
                ++*starts;
                start(*target, std::move(closer));
                if (weak.expired()) {
                    break;
                }
            }
        });
        ASSERT_TRUE(returned) << "a start still waits after 60 s, after " << starts->load() << " starts";
        ASSERT_EQ(endReturned.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the end still waits after 60 s";
        // The loop never ran: every handler was refused, or destroyed by the end.
        EXPECT_EQ(target->calls.load(), 0);
        EXPECT_EQ(target->closes.load(), starts->load());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedStarts, ::testing::ValuesIn(REFUSED_START_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vx::ravlet::asio
