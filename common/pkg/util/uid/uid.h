#pragma once

#include <string>
#include <string_view>

namespace nuvra::uid {

// n bytes, each drawn uniformly from the alphabet's bytes by the
// process-wide pseudo-random source. Not for secrets. An empty alphabet
// gives an empty text.
std::string RandomString(std::string_view alphabet, size_t n);

}  // namespace nuvra::uid
