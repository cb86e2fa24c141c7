// Which device a task's captures listen on. Making the handles themselves
// needs a capture and is in Capture_lab_test.cpp.
#include "prober/PcapHandleFactory.h"

#include "net/Connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vx::ravlet::prober {
namespace {

// Pins down how a static function picks the device name from a flag and a connection: the
// interface's own name wins when the flag is false and that name is not empty, and "any" is the
// answer otherwise.
TEST(PcapHandleFactory, CaptureDeviceIsTheConnectionsInterfaceUnlessAnyIsAsked) {
    auto onEth = std::make_shared<net::Connection>(1, 2, 3);
    onEth->interface_ = net::Interface("veth-a");
    auto listening = std::make_shared<net::Connection>(1, 2, 3);
    listening->interface_ = net::Interface("");

    struct Case {
        const char* name;
        bool anyInterface;
        std::shared_ptr<net::Connection> connection;
        std::string device;
    };
    // The second row reuses the connection on veth-a, so only the flag can turn its answer into
    // "any". The last passes a null connection, which has to be accepted.
    const Case cases[] = {
        {"interface", false, onEth, "veth-a"},
        {"any asked", true, onEth, "any"},
        {"no interface (listening)", false, listening, "any"},
        {"no connection", false, nullptr, "any"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PcapHandleFactory::captureDevice(c.anyInterface, c.connection), c.device) << c.name;
    }
}

} // namespace
} // namespace vx::ravlet::prober
