#pragma once

// Helpers shared by the fuzz targets.
#include <cmath>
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

// Value equality where NaN equals NaN (a round trip keeps a NaN a NaN).
inline bool SameValue(const Value& a, const Value& b) {
  if (a.IsFloat() && b.IsFloat()) {
    const double x = a.AsFloat(), y = b.AsFloat();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.IsList()) {
    const auto& l = a.AsList();
    const auto& m = b.AsList();
    if (l.size() != m.size()) return false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (!SameValue(l[i], m[i])) return false;
    }
    return true;
  }
  if (a.IsMap()) {
    const auto& l = a.AsMap();
    const auto& m = b.AsMap();
    if (l.size() != m.size()) return false;
    for (auto i = l.begin(), j = m.begin(); i != l.end(); ++i, ++j) {
      if (i->first != j->first || !SameValue(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace nuvra::fuzz
