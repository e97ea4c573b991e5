#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace nuvra {

// Ends the process the way an unrecovered failure does: the text on
// standard error and status 2. Used by the Must* operations only.
[[noreturn]] void MustFail(std::string_view text);
[[noreturn]] inline void MustFail(const Error& err) { MustFail(err.text()); }

template <class T>
T Must(Result<T> r) {
  if (!r) MustFail(r.error());
  return std::move(*r);
}
inline void Must(const Status& s) {
  if (!s) MustFail(s.error());
}

}  // namespace nuvra
