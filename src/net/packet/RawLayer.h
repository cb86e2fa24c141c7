#pragma once
// Bytes the model does not decode: payloads, quoted datagrams, and whatever
// did not fit a header. Several may follow one another.

#include "net/packet/Layer.h"

#include <string>
#include <vector>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class RawLayer final : public Layer {
public:
    static constexpr uint16_t PROTOCOL_ID = protocol::RAW;

    RawLayer() : Layer(PROTOCOL_ID) {}
    explicit RawLayer(std::vector<uint8_t> payload) : Layer(PROTOCOL_ID), payload_(std::move(payload)) {}
    RawLayer(const uint8_t* data, size_t size) : Layer(PROTOCOL_ID), payload_(data, data + size) {}
    explicit RawLayer(const std::string& text) : Layer(PROTOCOL_ID), payload_(text.begin(), text.end()) {}

    const std::vector<uint8_t>& getPayload() const { return payload_; }
    std::vector<uint8_t>& getPayload() { return payload_; }
    void setPayload(std::vector<uint8_t> payload) { payload_ = std::move(payload); }
    void setPayload(const uint8_t* data, size_t size) { payload_.assign(data, data + size); }

    const char* getName() const override { return "RawLayer"; }
    size_t getSize() const override { return payload_.size(); }
    void write(ByteWriter& out) const override;
    void print(std::ostream& os) const override;
    LayerPtr clone() const override { return LayerPtr(new RawLayer(*this)); }

private:
    std::vector<uint8_t> payload_;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
