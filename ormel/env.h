#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process environment as the registry reads it, behind an interface so
// that tests give their own variables instead of changing the process's.
namespace nuvra::ormel {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or nullopt when it is not set at all.
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
};

// The process environment (getenv).
std::shared_ptr<Environment> OsEnvironment();

// Rewrites environment variable names before they are read.
class StringReplacer {
 public:
  virtual ~StringReplacer() = default;
  virtual std::string Replace(std::string_view s) const = 0;
};

// Replaces each occurrence of an old text by its new text, scanning left to
// right; at each position the first pair (in the order given) whose old text
// matches wins. Pairs with an empty old text are ignored.
std::shared_ptr<StringReplacer> NewStringReplacer(
    std::vector<std::pair<std::string, std::string>> pairs);

// Full Unicode upper-casing, rune by rune.
std::string ToUpper(std::string_view s);

}  // namespace nuvra::ormel
