#pragma once

#include <string>

#include "agent/pkg/exe/context.h"
#include "base/error.h"

namespace nuvra::utils {

// Unmounts dir and everything mounted below it, deepest first. When dir is
// not a mount point the listing fails and nothing is unmounted; failed
// unmounts are joined and the others still tried.
[[nodiscard]] Status RecursiveUnmount(const exe::Context& ctx, const std::string& dir);

}  // namespace nuvra::utils
