#pragma once

#include <optional>
#include <vector>

#include "base/error.h"

namespace nuvra::util {

namespace internal {
inline void Collect(std::vector<Error>& acc, const Error& e) {
  if (e.IsList()) {
    acc.insert(acc.end(), e.members().begin(), e.members().end());
  } else {
    acc.push_back(e);
  }
}
inline void Collect(std::vector<Error>& acc, const std::optional<Error>& e) {
  if (e) Collect(acc, *e);
}
inline void Collect(std::vector<Error>& acc, const Status& s) {
  if (!s) Collect(acc, s.error());
}
inline void Collect(std::vector<Error>& acc, const std::vector<Error>& list) {
  for (const auto& e : list) Collect(acc, e);
}
std::optional<Error> Finish(std::vector<Error>&& acc);
}  // namespace internal

// Joins the independent failures of one step: absent errors are skipped,
// lists are flattened one level, a single error comes back as itself and
// two or more become one list error whose text is ["a","b"]. The idiom is
// errs = AppendErrors(errs, newError).
template <class... E>
[[nodiscard]] std::optional<Error> AppendErrors(const E&... errors) {
  std::vector<Error> acc;
  (internal::Collect(acc, errors), ...);
  return internal::Finish(std::move(acc));
}

// The joined failures as a Status (ok when there are none).
inline Status ToStatus(const std::optional<Error>& e) {
  if (e) return std::unexpected(*e);
  return {};
}

}  // namespace nuvra::util
