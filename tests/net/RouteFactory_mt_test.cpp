// One route factory shared by several threads that look up routes and
// interfaces while others make it read the interface table again.
#include "net/RouteFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace {

TEST(RouteFactoryThreads, LookupsAndRefreshesDoNotRace) {
    auto factory = std::make_shared<RouteFactory>(); // first use reads the table
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                try {
                    switch ((t + i) % 4) {
                    case 0:
                        // A local destination: refresh check, query, no route.
                        try {
                            factory->createRoute(boost::asio::ip::make_address("127.0.0.1"));
                            ++failures;
                        } catch (const RouteException&) {
                        }
                        break;
                    case 1:
                        if (factory->getInterface("lo").name != "lo") {
                            ++failures;
                        }
                        break;
                    case 2:
                        // A miss reads the table again under the lock.
                        try {
                            factory->getInterface("no-such-if0");
                            ++failures;
                        } catch (const RouteException&) {
                        }
                        break;
                    default: {
                        std::ostringstream text;
                        factory->print(text);
                        break;
                    }
                    }
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    std::ostringstream text;
    factory->print(text);
    EXPECT_NE(std::string::npos, text.str().find("\tlo ("));
}

} // namespace
} // namespace net
} // namespace ravlet
} // namespace vx
