/*
 * Decides by count: none gives nullopt, one is returned unwrapped, more become a list.
 */
#include "common/pkg/util/errors.h"

namespace nuvra::util::internal {

std::optional<Error> Finish(std::vector<Error>&& acc) {
  if (acc.empty()) return std::nullopt;
  if (acc.size() == 1) return acc.front();
  return Error::List(std::move(acc));
}

}  // namespace nuvra::util::internal
