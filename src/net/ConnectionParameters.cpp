/*
 * Fills in the settings that need more than a plain assignment: the constructor looks up the
 * interface, and the layer 5 setter supplies a transport where none is chosen.
 */
#include "net/ConnectionParameters.h"

#include "net/RouteFactory.h"

#include <stdexcept>

namespace vx {
namespace ravlet {
namespace net {

ConnectionParameters::ConnectionParameters(const std::string& destination_, uint16_t destinationPort_,
                                           const std::string& interfaceName,
                                           const std::shared_ptr<RouteFactory>& routeFactory)
    : destination(destination_), destinationPort(destinationPort_) {
    // Without a name or a factory, `interface` stays default built, with an empty name and both
    // MTUs at -1.
    if (!interfaceName.empty() && routeFactory) {
        // An alias (eth0:1) names its interface (eth0).
        interface = routeFactory->getInterface(interfaceName.substr(0, interfaceName.find(':')));
    }
}

void ConnectionParameters::setLayer5Protocol(Layer5Protocol protocol) {
    layer5 = protocol;
    // A transport already set wins, even one derived by an earlier call: ONEWAY_TCP followed by
    // SIP leaves layer 4 at TCP.
    if (layer4 != Layer4Protocol::NONE) {
        return;
    }
    switch (protocol) {
    case Layer5Protocol::ONEWAY_TCP:
        layer4 = Layer4Protocol::TCP;
        break;
    case Layer5Protocol::RTP:
    case Layer5Protocol::SIP:
        layer4 = Layer4Protocol::UDP;
        break;
    default:
        throw std::runtime_error("Unknown layer 5 protocol");
    }
}

void ConnectionParameters::setIds(AgentId agent, TaskId task, int roundNumber) {
    agentId = agent;
    taskId = task;
    round = roundNumber;
}

} // namespace net
} // namespace ravlet
} // namespace vx
