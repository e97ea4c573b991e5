#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/format.h"
#include "common/pkg/util/cache/cache.h"

namespace nuvra::llt {

// A cache whose entries stop being valid duration after they were put.
// Expiry is lazy: an expired entry goes when a read meets it or on Clear.
// A negative duration is a programming error and ends the process.
// Lifetimes are measured on clock's monotonic time (the system's when
// null); the clock must outlive the cache.
std::shared_ptr<cache::Cache> NewLLTCacheWithDuration(Duration duration,
                                                      const Clock* clock = nullptr);

}  // namespace nuvra::llt
