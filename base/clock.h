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

}  // namespace nuvra
