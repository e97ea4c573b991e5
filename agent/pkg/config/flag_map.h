#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace nuvra::config {

// One value of a multi-value flag; values render ordered by Order, byte by
// byte (the defaults use zero-padded numbers such as "020" and "999").
struct FlagValue {
  std::string Value;
  std::string Order;
  friend bool operator==(const FlagValue&, const FlagValue&) = default;
};

// A flag of a component: the whole flag text for a single-value flag, or the
// head ending in "=" plus named values for a multi-value flag.
struct Flag {
  std::string Flag;
  std::optional<std::map<std::string, FlagValue>> Values;
  friend bool operator==(const struct Flag&, const struct Flag&) = default;
};

// The command-line flags of one Kubernetes component, keyed so that a
// user's file can replace, remove or extend any one of them.
class FlagMap {
 public:
  using Entries = std::map<std::string, struct Flag>;

  // Adds the entries of one configuration section ("nuvra^<component>_flag").
  FlagMap& AppendConfigFlags(const Value& settings);
  // Sets a single-value flag; an empty key is derived from the flag text.
  FlagMap& AppendFlag(std::string key, const std::string& flag);
  // Sets one value of a multi-value flag.
  FlagMap& AppendFlagValue(std::string key, const std::string& flag, std::string valueKey,
                           const std::string& value, const std::string& order);
  // Renders the map: the flags not named in order by key, then the named
  // ones in list order; empty texts render as nothing.
  std::vector<std::string> GenerateFlags(const std::vector<std::string>& order) const;
  // Every flag whose switch name is exactly switchName.
  std::vector<struct Flag> FindFlagsBySwitch(std::string_view switchName) const;

  const Entries& entries() const { return entries_; }
  friend bool operator==(const FlagMap&, const FlagMap&) = default;

 private:
  Entries entries_;
};

// Builds one FlagMap per component from the "<component>_flag" entries of
// the "nuvra" section of the whole configuration.
std::map<std::string, FlagMap> GetFlagMapsFromSettings(const Value& allSettings);

// The text between the leading dashes and the first "="; "--v=1" gives "v".
std::string extractKey(std::string_view text);
// The switch name with every character other than [a-zA-Z0-9_] turned
// into "_", lower-cased: "--register-with-taints=" gives
// "register_with_taints".
std::string normalizeKey(std::string_view text);
// Renders one flag: the head followed by its non-empty values in order.
std::string generateFlag(const std::string& flag,
                         const std::optional<std::map<std::string, FlagValue>>& values);

}  // namespace nuvra::config
