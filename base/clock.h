#pragma once

#include <chrono>

namespace nuvra {

// The one seam for time: the wall clock (points in time that are reported
// or stored) and the monotonic clock (deadlines, intervals, cache ages).
// Production code takes the system's clocks from SystemClock(); tests pass
// a testutil::FakeClock.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonotonicTime MonotonicNow() const = 0;
};

// The system's clocks; lives for the whole process.
const Clock& SystemClock();

// Whether the wall clock, which counts nanoseconds in 64 bits (from about
// 1678 to 2262), holds the second t, with a second's margin for a fraction:
// a time read from outside that it does not hold is refused before a
// conversion to it (or a comparison with it) overflows.
constexpr bool WallClockHolds(std::chrono::sys_seconds t) {
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::WallTime::duration::max()) -
      std::chrono::seconds(1);
  return t.time_since_epoch() <= kLimit && t.time_since_epoch() >= -kLimit;
}

}  // namespace nuvra
