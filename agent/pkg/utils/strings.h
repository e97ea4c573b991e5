#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::utils {

// Drops empty strings and every repeat of an earlier string, keeping the first
// occurrences in their order; the list shrinks to what remains.
void RemoveDuplicatesAndEmptySlice(std::vector<std::string>& list);

struct RegexpSlice {
  std::vector<std::unique_ptr<RE2>> patterns;  // those that compiled, in order
  std::optional<Error> err;                    // the joined failures of the others
};

// Compiles every pattern in RE2 syntax; a pattern that fails is left out and
// its failure joined into err.
RegexpSlice ToRegexpSlice(const std::vector<std::string>& patterns);

// The value as one word for a POSIX shell: single-quoted, with runs of single
// quotes written between double quotes. The shell reads it back unchanged.
std::string QuoteArgumentForShell(std::string_view value);

// The value in double quotes, with the characters that keep a meaning inside
// them ("$", "`", "\"" and "\") escaped: a POSIX shell, and systemd reading
// an environment file, read back the value unchanged and expand nothing.
std::string DoubleQuoteForShell(std::string_view value);

}  // namespace nuvra::utils
