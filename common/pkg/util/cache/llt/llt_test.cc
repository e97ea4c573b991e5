/*
 * Checks expiry, replacement, counting and concurrent use through the public interface. Most tests
 * drive a FakeClock by hand, so lifetimes of hours pass without waiting and the boundary can be
 * hit to the nanosecond.
 */
#include "common/pkg/util/cache/llt/llt.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "testing/testutil/fake_clock.h"

namespace nuvra::llt {
namespace {

using namespace std::chrono_literals;

using testutil::FakeClock;

const Duration kHour{Duration::kHour};

TEST(LLTCacheTest, ValidWithinTheLifetimeAndGoneAfter) {
  FakeClock clock;
  auto c = NewLLTCacheWithDuration(kHour, &clock);
  c->Put("k", std::string("v"));
  clock.Advance(1h);  // still valid at the very instant of expiry
  auto got = c->CheckAndGet("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::any_cast<std::string>(*got), "v");
  clock.Advance(1ns);
  // The entry has expired but no read has met it yet, so it still counts; the Get below erases it
  // and brings the count to 0.
  EXPECT_EQ(c->Count(), 1);
  EXPECT_FALSE(c->Get("k").has_value());
  EXPECT_EQ(c->Count(), 0);
  EXPECT_FALSE(c->CheckAndGet("missing"));
}

TEST(LLTCacheTest, ZeroLifetimeExpiresAsSoonAsTimeMoves) {
  FakeClock clock;
  auto c = NewLLTCacheWithDuration(Duration{0}, &clock);
  c->Put("k", 1);
  // With a zero duration the expiry equals the instant of the put, and a read at that same instant
  // still succeeds.
  EXPECT_TRUE(c->CheckAndGet("k"));
  clock.Advance(1ns);
  EXPECT_FALSE(c->CheckAndGet("k"));
}

TEST(LLTCacheTest, PutRestartsTheLifetimeAndReplacesTheValue) {
  FakeClock clock;
  auto c = NewLLTCacheWithDuration(kHour, &clock);
  c->Put("k", 1);
  clock.Advance(50min);
  c->Put("k", 2);
  // Now 100 minutes after the first put but only 50 after the second, so the entry is valid only
  // if the second put set a new expiry.
  clock.Advance(50min);
  auto got = c->CheckAndGet("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::any_cast<int>(*got), 2);
}

TEST(LLTCacheTest, CountIncludesUnreadExpiredEntriesUntilClear) {
  FakeClock clock;
  auto c = NewLLTCacheWithDuration(kHour, &clock);
  for (const char* k : {"a", "b", "c"}) c->Put(k, k);
  clock.Advance(2h);
  EXPECT_EQ(c->Count(), 3);
  c->Clear();
  EXPECT_EQ(c->Count(), 0);
}

// A lifetime longer than the clock can count means entries that never
// expire, not entries that expire at once.
TEST(LLTCacheTest, LongestLifetimeNeverExpires) {
  // The largest duration added to a positive clock reading would overflow, so this exercises the
  // branch that holds the expiry at the clock's maximum.
  auto c = NewLLTCacheWithDuration(Duration{std::numeric_limits<int64_t>::max()});
  c->Put("k", 1);
  EXPECT_TRUE(c->CheckAndGet("k"));
}

TEST(LLTCacheTest, ConcurrentUse) {
  auto c = NewLLTCacheWithDuration(kHour);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread's 500 consecutive values of i pass through all 50 remainders ten times, so
        // the threads contend for the same keys and exactly 50 entries remain.
        const std::string key = std::to_string((t * 7 + i) % 50);
        c->Put(key, i);
        (void)c->Get(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->Count(), 50);
}

TEST(LLTCacheDeathTest, NegativeDurationEndsTheProcess) {
  EXPECT_EXIT((void)NewLLTCacheWithDuration(Duration{-1}), testing::ExitedWithCode(2),
              "duration cannot be negative");
}

}  // namespace
}  // namespace nuvra::llt
