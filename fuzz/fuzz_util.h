#pragma once

// Helpers shared by the fuzz targets.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvra::fuzz {

// The input as text; libFuzzer hands a null pointer for the empty input.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// A broken invariant is a finding: print what broke and abort, so that
// libFuzzer keeps the input as a reproducer.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace nuvra::fuzz
