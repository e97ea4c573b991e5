#pragma once

#include "base/error.h"

namespace nuvra::testutil {

// The outcome of a call as a Status, for tables of calls whose results
// differ in type.
template <class T>
Status StatusOf(const Result<T>& result) {
  if (result) return OkStatus();
  return std::unexpected(result.error());
}
inline Status StatusOf(const Status& status) { return status; }

}  // namespace nuvra::testutil
