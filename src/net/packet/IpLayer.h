#pragma once
// What IPv4 and IPv6 layers have in common: addresses as text, the protocol of
// the layer behind them and the header size.

#include "net/packet/Layer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class IpLayer : public Layer {
public:
    /// 4 or 6.
    virtual int getVersion() const = 0;
    virtual std::string getSourceIp() const = 0;
    virtual std::string getDestinationIp() const = 0;
    /// Address literals of the layer's family; an IPv6 "%scope" suffix is
    /// ignored. Anything else throws std::invalid_argument.
    virtual void setSourceIp(const std::string& address) = 0;
    virtual void setDestinationIp(const std::string& address) = 0;
    /// IPv4 Protocol or IPv6 Next Header.
    virtual uint8_t getUpperProtocol() const = 0;
    virtual void setUpperProtocol(uint8_t protocol) = 0;

protected:
    explicit IpLayer(uint16_t protocolId) : Layer(protocolId) {}
    IpLayer(const IpLayer&) = default;
};

/// IPv4 Identification; IPv6 flow label; 0 for another kind of layer or null.
uint32_t getIpId(const IpLayer* ip);

/// An empty IPv4 layer for an IPv4 source address text, an IPv6 layer for an
/// IPv6 one, with that source set; std::invalid_argument for anything else.
std::unique_ptr<IpLayer> makeIpLayer(const std::string& sourceAddress);

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
