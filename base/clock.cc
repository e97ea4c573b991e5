/*
 * SystemClock() hands out one shared Clock, created on the first call, that reads the system's
 * clocks anew each time.
 */
#include "base/clock.h"

namespace nuvra {
namespace {

class SystemClockImpl final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace nuvra
