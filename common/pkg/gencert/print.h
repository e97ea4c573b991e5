#pragma once

#include <cstdio>
#include <string_view>

namespace nuvra::gencert {

// Repairs of certificates and credential files are reported on standard
// output, not through the logger.
inline void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nuvra::gencert
