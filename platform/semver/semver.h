#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::semver {

// A version in the lenient form: an optional "v", one to three numbers,
// then optionally "-" and a pre-release and "+" and build metadata.
struct Version {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string Prerelease;
  std::string Metadata;
  std::string Original;

  // Semantic-version precedence: -1, 0 or 1; metadata does not count.
  int Compare(const Version& other) const;
  std::string String() const;  // normalised "1.2.3-pre+meta"
};

[[nodiscard]] Result<Version> NewVersion(std::string_view text);
bool IsVersion(std::string_view text);

// A set of comparators: groups joined by "||", each a list of comparisons
// separated by "," or blanks. Operators =, !=, >, <, >=, <=, ~, ~>, ^, none;
// wildcards x, X, * and partial versions; hyphen ranges "a - b". A version
// with a pre-release matches a comparison only when the comparison's own
// version carries one.
class Constraints {
 public:
  [[nodiscard]] static Result<Constraints> Parse(std::string_view text);
  bool Check(const Version& v) const;

 private:
  struct Comparison {
    std::string op;
    Version con;
    bool dirty = false;
    bool minorDirty = false;
    bool patchDirty = false;
    bool Check(const Version& v) const;
  };
  std::vector<std::vector<Comparison>> groups_;
};

}  // namespace nuvra::semver
