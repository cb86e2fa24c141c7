/*
 * Gives layers their shared output: the byte form is a buffer of getSize() filled by write, so the
 * two overrides must agree in each layer.
 */
#include "net/packet/Layer.h"

#include "net/packet/ByteWriter.h"

#include <ostream>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

std::vector<uint8_t> Layer::getBytes() const {
    std::vector<uint8_t> bytes(getSize());
    ByteWriter out(bytes.data(), bytes.size());
    write(out);
    return bytes;
}

std::ostream& operator<<(std::ostream& os, const Layer& layer) {
    layer.print(os);
    return os;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
