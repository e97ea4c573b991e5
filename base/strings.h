#pragma once

#include <string>
#include <string_view>

namespace nuvra {

// Lower-cases the ASCII letters A-Z and leaves every other byte alone, so
// UTF-8 text and the current locale never change the result. For Go's
// Unicode-aware strings.ToLower use the template or configuration helpers.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Equality ignoring the case of ASCII letters only.
inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace nuvra
