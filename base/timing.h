#pragma once

#include <functional>

#include "base/clock.h"
#include "base/format.h"

namespace nuvra {

// The clock and the sleep of code that waits and retries; empty members use
// the system's. Tests replace both to run at a fixed time and to wait
// without sleeping.
struct Timing {
  const Clock* Source = nullptr;  // null: the system's
  std::function<void(Duration)> Sleep;

  Clock::WallTime now() const;
  Clock::MonotonicTime monotonicNow() const;
  void sleep(Duration d) const;
};

}  // namespace nuvra
