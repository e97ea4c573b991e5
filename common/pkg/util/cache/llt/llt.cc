/*
 * Stores each value with the instant its validity ends, fixed when it is put, and judges that
 * instant against the clock when the entry is read. Get goes through CheckAndGet, so either call
 * erases an expired entry it meets, while Count and Clear work on the map without looking at the
 * clock.
 */
#include "common/pkg/util/cache/llt/llt.h"

#include <mutex>
#include <unordered_map>

#include "base/must.h"

namespace nuvra::llt {

namespace {

struct Item {
  std::any object;
  std::chrono::steady_clock::time_point expiring;
};

class LimitedLifetimeCache final : public cache::Cache {
 public:
  LimitedLifetimeCache(Duration duration, const Clock& clock)
      : duration_(duration.chrono()), clock_(clock) {}

  std::optional<std::any> CheckAndGet(const std::string& key) override {
    const auto now = clock_.MonotonicNow();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    // The comparison is strict: an entry put at 0 ns with a lifetime of 10 ns is still returned at
    // 10 and erased at 11.
    if (now > it->second.expiring) {
      items_.erase(it);
      return std::nullopt;
    }
    return it->second.object;
  }

  void Clear() override {
    std::lock_guard lock(mu_);
    items_.clear();
  }

  int Count() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(items_.size());
  }

  std::any Get(const std::string& key) override {
    // No lock is taken here, because CheckAndGet locks mu_ itself and a std::mutex must not be
    // locked twice by one thread.
    auto v = CheckAndGet(key);
    return v ? std::move(*v) : std::any();
  }

  void Put(const std::string& key, std::any value) override {
    Item entry{std::move(value), ExpiryAfter(clock_.MonotonicNow())};
    std::lock_guard lock(mu_);
    items_[key] = std::move(entry);
  }

 private:
  // now + duration_, held at the clock's end instead of running past it.
  std::chrono::steady_clock::time_point ExpiryAfter(
      std::chrono::steady_clock::time_point now) const {
    // Compares with the room left because computing now + duration_ first could overflow the
    // signed tick count.
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    if (duration_ >= room) return std::chrono::steady_clock::time_point::max();
    return now + duration_;
  }

  const std::chrono::nanoseconds duration_;
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Item> items_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<cache::Cache> NewLLTCacheWithDuration(Duration duration, const Clock* clock) {
  if (duration.ns < 0) MustFail("duration cannot be negative");
  return std::make_shared<LimitedLifetimeCache>(duration,
                                                clock != nullptr ? *clock : SystemClock());
}

}  // namespace nuvra::llt
