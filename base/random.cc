/*
 * Serves random numbers from one generator shared by the whole process; each function fetches the
 * same Source and holds its mutex while using the generator, so draws and reseeding from several
 * threads take turns.
 */
#include "base/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace nuvra::rnd {

namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen;  // guarded by mu
  Source()
      : gen(static_cast<uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count())) {}
};

Source& TheSource() {
  static Source source;
  return source;
}

}  // namespace

uint64_t Uint64() {
  Source& s = TheSource();
  std::lock_guard lock(s.mu);
  return s.gen();
}

int64_t Intn(int64_t n) {
  if (n <= 0) return 0;
  Source& s = TheSource();
  std::lock_guard lock(s.mu);
  // Both bounds are inclusive, hence n - 1: Intn(6) gives 0 to 5.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(s.gen);
}

void Seed(uint64_t seed) {
  Source& s = TheSource();
  std::lock_guard lock(s.mu);
  s.gen.seed(seed);
}

}  // namespace nuvra::rnd
