#pragma once
// Internal: the one-line form every layer prints itself in,
// "< Name (N bytes) :: Field = value , Field = value >".

#include "net/packet/Layer.h"

#include <ostream>
#include <string>

namespace vx {
namespace ravlet {
namespace net {
namespace packet {

class LayerPrinter {
public:
    LayerPrinter(std::ostream& os, const Layer& layer);
    ~LayerPrinter();
    LayerPrinter(const LayerPrinter&) = delete;
    LayerPrinter& operator=(const LayerPrinter&) = delete;

    LayerPrinter& field(const char* name, uint64_t value);
    LayerPrinter& field(const char* name, const std::string& value);
    LayerPrinter& hex(const char* name, uint64_t value);
    /// Up to 64 bytes in hexadecimal, then "..." and the count when longer.
    LayerPrinter& bytes(const char* name, const uint8_t* data, size_t size);

private:
    std::ostream& next(const char* name);

    std::ostream& os_;
    bool first_ = true;
};

} // namespace packet
} // namespace net
} // namespace ravlet
} // namespace vx
