/*
 * Takes time readings and waits from the members of Timing when they are set, and from the system
 * otherwise.
 */
#include "base/timing.h"

#include <thread>

namespace nuvra {

Clock::WallTime Timing::now() const { return (Source != nullptr ? *Source : SystemClock()).Now(); }

Clock::MonotonicTime Timing::monotonicNow() const {
  return (Source != nullptr ? *Source : SystemClock()).MonotonicNow();
}

void Timing::sleep(Duration d) const {
  // A replacement receives zero and negative durations too; the system path returns at once for
  // them.
  if (Sleep) {
    Sleep(d);
  } else if (d.ns > 0) {
    std::this_thread::sleep_for(d.chrono());
  }
}

}  // namespace nuvra
