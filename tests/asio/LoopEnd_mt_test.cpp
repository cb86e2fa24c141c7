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
#include "support/Spin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

} // namespace
} // namespace vx::ravlet::asio
