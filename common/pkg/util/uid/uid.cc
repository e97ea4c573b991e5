/*
 * Fills a text of the requested length byte by byte; a byte repeated in the alphabet comes up
 * proportionally more often.
 */
#include "common/pkg/util/uid/uid.h"

#include "base/random.h"

namespace nuvra::uid {

std::string RandomString(std::string_view alphabet, size_t n) {
  if (alphabet.empty()) return {};
  std::string out(n, '\0');
  for (auto& c : out) {
    c = alphabet[static_cast<size_t>(rnd::Intn(static_cast<int64_t>(alphabet.size())))];
  }
  return out;
}

}  // namespace nuvra::uid
