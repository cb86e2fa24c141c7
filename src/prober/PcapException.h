/*
 * Sets capture failures apart from other runtime errors, the text passed on to what().
 */
#pragma once
// The capture error.

#include <stdexcept>
#include <string>

namespace vx::ravlet::prober {

class PcapException : public std::runtime_error {
public:
    explicit PcapException(const std::string& what) : std::runtime_error(what) {}
};

} // namespace vx::ravlet::prober
