#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/format.h"
#include "common/pkg/util/cache/cache.h"

namespace nuvra::llt {

// The monotonic clock the cache measures lifetimes on; tests give their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A cache whose entries stop being valid duration after they were put.
// Expiry is lazy: an expired entry goes when a read meets it or on Clear.
// A negative duration is a programming error and ends the process.
std::shared_ptr<cache::Cache> NewLLTCacheWithDuration(Duration duration, Clock clock = nullptr);

}  // namespace nuvra::llt
