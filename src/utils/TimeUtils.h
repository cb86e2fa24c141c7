#pragma once
// Clock readings and the precise sleep.
//
// Wall-clock stamps are durations since 1970-01-01 00:00 UTC (microsecond
// resolution); monotonic stamps are durations since the monotonic clock's
// origin. Not-a-date-time marks a value that is not set.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>

namespace vx {
namespace ravlet {
namespace utils {

/// Part of a sleep, in microseconds, that is spun instead of slept.
constexpr int32_t spinThreshold = 10000;

/// Microseconds since the Unix epoch, read with gettimeofday.
boost::posix_time::time_duration wallClockNow();

/// Microseconds since the monotonic clock's origin (CLOCK_MONOTONIC); the
/// wall clock when the monotonic clock cannot be read.
boost::posix_time::time_duration monotonicNow();

/// Blocks the calling thread until the wall clock reaches `deadline`; `now`
/// is the caller's current wall-clock stamp. The span from `now` to
/// `deadline` is waited out on the monotonic clock, so a step of the wall
/// clock neither cuts the sleep short nor stretches it. Sleeps all but the
/// last spinThreshold and spins through the rest. Returns at once when either
/// value is not a date-time or the deadline has passed.
void sleepUntil(const boost::posix_time::time_duration& now, const boost::posix_time::time_duration& deadline);

/// Sleeps for `d` with the precision of sleepUntil.
void sleepFor(const boost::posix_time::time_duration& d);

/// Reads the wall clock twice back to back `rounds` times and returns the
/// median of (first - second) in microseconds: zero or the negated typical
/// cost of one clock reading.
int medianClockDelta(int rounds);

} // namespace utils
} // namespace ravlet
} // namespace vx
