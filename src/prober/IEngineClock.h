#pragma once
// The engine's two clocks, as its parts read them: the wall clock that send
// times are stamped with, and the monotonic clock that durations and fixed
// grids are measured on. The executor reads the system's clocks; the fake
// engine of the tests, its manual one.

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace vx::ravlet::prober {

class IEngineClock {
public:
    virtual ~IEngineClock() = default;

    /// Microseconds since the Unix epoch.
    virtual boost::posix_time::time_duration wallClockNow() = 0;
    /// A reading that only moves forward; comparable only with another of its own.
    virtual boost::posix_time::time_duration monotonicNow() = 0;
};

} // namespace vx::ravlet::prober
