#pragma once

// A lab whose router plays the rendezvous service for an agent in the target:
// the service side runs in the router, and every test body runs inside the
// target's namespace, so every socket it opens has only the lab's routes.

#include "lab/Lab.h"
#include "support/Eventually.h"
#include "support/FakeRendezvous.h"
#include "support/RendezvousService.h"

#include <chrono>
#include <memory>
#include <string>

namespace vx::lab {

class RendezvousLabSuite : public LabSuite {
protected:
    static void SetUpTestSuite() { buildLab(LabOptions()); }

    void SetUp() override {
        LabSuite::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        test::RendezvousService::Options options;
        options.address = rendezvousAddress();
        service = lab().runIn(lab().router(), [options] { return std::make_unique<test::RendezvousService>(options); });
        inside = std::make_unique<Lab::Inside>(lab(), lab().target());
    }

    /// Leaves the target and stops the service; a derived suite ends its own
    /// engine and tasks first.
    void TearDown() override {
        control.reset();
        connector.reset();
        inside.reset();
        service.reset();
    }

    std::string rendezvousAddress() const { return lab().router().linkTo("target").ipv4.to_string(); }
    std::string serverAddress() const { return lab().target().ipv4().to_string(); }
    std::string peerAddress() const { return lab().client().ipv4().to_string(); }

    /// Completes the next connect asked of `connector` over a new real
    /// connection to the service, once the service has taken it (a connection
    /// still in its listener's queue would miss a drop of the connections).
    std::shared_ptr<test::FakeControlConnection> acceptNextConnect(std::chrono::seconds limit) {
        EXPECT_TRUE(test::eventually([&] { return connector->pendingConnects() > 0; }, limit));
        auto connection = connector->acceptRealConnect(test::dialTcp(service->controlEndpoint()));
        EXPECT_TRUE(connection);
        EXPECT_TRUE(test::eventually(
            [&] {
                if (!connection) {
                    return false;
                }
                const auto port = connection->getLocalEndpoint().port();
                for (const auto& peer : service->controlPeers()) {
                    if (peer.port() == port) {
                        return true;
                    }
                }
                return false;
            },
            limit));
        EXPECT_TRUE(test::eventually([&] { return connection && connection->count("setCloseHandler") > 0; }, limit));
        return connection;
    }

    std::unique_ptr<test::RendezvousService> service;
    std::unique_ptr<Lab::Inside> inside;
    std::shared_ptr<test::FakeConnector> connector;
    std::shared_ptr<test::FakeControlConnection> control;
};

} // namespace vx::lab
