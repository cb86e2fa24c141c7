/*
 * Builds a layer's one-line text piece by piece: the constructor opens it, each call appends a
 * named value, and the destructor closes it. The line is therefore complete only once the printer
 * is gone.
 */
#include "net/packet/LayerPrinter.h"

#include <ios>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

LayerPrinter::LayerPrinter(std::ostream& os, const Layer& layer) : os_(os) {
    os_ << "< " << layer.getName() << " (" << std::dec << layer.getSize() << " bytes) ::";
}

LayerPrinter::~LayerPrinter() { os_ << " >"; }

std::ostream& LayerPrinter::next(const char* name) {
    // Only the first field goes without a comma; the flag is shared by all kinds of field.
    os_ << (first_ ? " " : " , ") << name << " = ";
    first_ = false;
    return os_;
}

LayerPrinter& LayerPrinter::field(const char* name, uint64_t value) {
    next(name) << std::dec << value;
    return *this;
}

LayerPrinter& LayerPrinter::field(const char* name, const std::string& value) {
    next(name) << value;
    return *this;
}

LayerPrinter& LayerPrinter::hex(const char* name, uint64_t value) {
    // The stream is put back to decimal, or later numbers written to it would come out in
    // hexadecimal.
    next(name) << "0x" << std::hex << value << std::dec;
    return *this;
}

LayerPrinter& LayerPrinter::bytes(const char* name, const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::ostream& os = next(name);
    size_t shown = size < 64 ? size : 64;
    for (size_t i = 0; i < shown; ++i)
        os << digits[data[i] >> 4] << digits[data[i] & 0x0f];
    if (shown < size)
        os << "... (" << std::dec << size << " bytes)";
    return *this;
}

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
