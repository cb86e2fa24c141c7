/*
 * Writes a raw layer's payload as the layer's entire output, with no header, and prints it as one
 * field.
 */
#include "net/packet/RawLayer.h"

#include "net/packet/ByteWriter.h"
#include "net/packet/LayerPrinter.h"

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

void RawLayer::write(ByteWriter& out) const { out.writeBytes(payload_); }

void RawLayer::print(std::ostream& os) const {
    // The printer is a temporary, destroyed when this statement ends.
    LayerPrinter(os, *this).bytes("Payload", payload_.data(), payload_.size());
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
