#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace nuvra::rnd {

// The process-wide pseudo-random source: seeded once, at first use, with the
// time in nanoseconds. Not cryptographic; loop jitter, shuffles and
// temporary names draw from it. Safe to call from any thread.
uint64_t Uint64();
// A number in [0, n); n must be positive.
int64_t Intn(int64_t n);

template <class T>
void Shuffle(std::span<T> items) {
  for (size_t i = items.size(); i > 1; --i) {
    std::swap(items[i - 1], items[static_cast<size_t>(Intn(static_cast<int64_t>(i)))]);
  }
}

// Replaces the seed (tests use it to get a repeatable sequence).
void Seed(uint64_t seed);

}  // namespace nuvra::rnd
