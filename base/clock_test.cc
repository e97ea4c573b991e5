/*
 * Checks that the system clock passes on real readings and that the fake one moves only as the
 * test directs.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "testing/testutil/fake_clock.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;

// Readings taken before and after must enclose the clock's own, since exact values cannot be
// foreseen.
TEST(Clock, SystemClockReadsTheSystemsClocks) {
  const auto wallBefore = std::chrono::system_clock::now();
  const auto monoBefore = std::chrono::steady_clock::now();
  const Clock& clock = SystemClock();
  const auto wall = clock.Now();
  const auto mono = clock.MonotonicNow();
  EXPECT_GE(wall, wallBefore);
  EXPECT_LE(wall, std::chrono::system_clock::now());
  EXPECT_GE(mono, monoBefore);
  EXPECT_LE(mono, std::chrono::steady_clock::now());
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  testutil::FakeClock clock(Clock::WallTime(1000s));
  const auto mono = clock.MonotonicNow();
  EXPECT_EQ(clock.Now(), Clock::WallTime(1000s));
  clock.Advance(5s);
  EXPECT_EQ(clock.Now(), Clock::WallTime(1005s));
  EXPECT_EQ(clock.MonotonicNow(), mono + 5s);
  // Setting the wall clock back must leave the monotonic one alone.
  clock.SetNow(Clock::WallTime(10s));
  EXPECT_EQ(clock.Now(), Clock::WallTime(10s));
  EXPECT_EQ(clock.MonotonicNow(), mono + 5s);
  // With a step set, the first reading is already one second on, at 11.
  clock.SetStep(1s);
  EXPECT_EQ(clock.Now(), Clock::WallTime(11s));
  EXPECT_EQ(clock.Now(), Clock::WallTime(12s));
}

}  // namespace
}  // namespace nuvra
