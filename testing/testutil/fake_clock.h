#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace nuvra::testutil {

// A clock that moves only when the test moves it (or, with a step, by that
// step on every reading, so that successive readings differ). Both clocks
// move together. Safe to read from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000))) : wall_(start) {}

  WallTime Now() const override {
    std::lock_guard lock(mu_);
    Tick();
    return wall_;
  }
  MonotonicTime MonotonicNow() const override {
    std::lock_guard lock(mu_);
    Tick();
    return mono_;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonotonicTime::duration>(d);
  }
  // Sets the wall clock only; the monotonic clock never goes back.
  void SetNow(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // Every later reading first moves both clocks by step.
  void SetStep(std::chrono::nanoseconds step) {
    std::lock_guard lock(mu_);
    step_ = step;
  }

 private:
  void Tick() const {
    wall_ += std::chrono::duration_cast<WallTime::duration>(step_);
    mono_ += std::chrono::duration_cast<MonotonicTime::duration>(step_);
  }

  mutable std::mutex mu_;
  mutable WallTime wall_;                              // guarded by mu_
  mutable MonotonicTime mono_{std::chrono::hours(1)};  // guarded by mu_
  std::chrono::nanoseconds step_{0};                   // guarded by mu_
};

}  // namespace nuvra::testutil
