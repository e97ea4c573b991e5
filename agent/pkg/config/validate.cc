// The checks that end every configuration load.
#include <algorithm>

#include "agent/pkg/config/config.h"
#include "base/format.h"
#include "common/pkg/util/errors.h"
#include "platform/fs/path.h"

namespace nuvra::config {
namespace {

// Directories that every node needs, master or worker; validateConfigSetup holds each to all three
// path checks.
const std::vector<std::string> kFixedDirs = {
    std::string(kNuvraConfigDirKey), std::string(kNuvraDirKey),  "nuvra^fixed^cluster_config_dir",
    std::string(kSafeConfigDirKey),  std::string(kVarLibDirKey), std::string(kLogDirKey),
};

// Settings that must not be empty on any node before the runtime checks look at groups, ordinals
// and addresses.
const std::vector<std::string> kClusterKeys = {
    std::string(kClusterNameKey),        "cluster^network^clustercidr",
    "cluster^network^servicecidr",       "cluster^network^podcidr",
    "cluster^network^masterip",          "cluster^network^dnsip",
    "cluster^network^dnsdomain",         "nuvra_cloud_provider^type",
    std::string(kSecretProviderTypeKey),
};

// Characters that mean something to a shell, to systemd (the specifier "%") or
// to a pattern: the node's directories go into unit files, upstart jobs and
// scripts.
const std::string kShellCharacters = "'\"`$\\;&|<>()*?[]{}~!#%^";

}  // namespace

// Sorts a copy so that equal values become neighbours, then returns the first repeated one in sort
// order: "b", "a", "b" sorts to "a", "b", "b" and gives {false, "b"}. An empty list is unique, and
// so is a list with a single empty text.
std::pair<bool, std::string> sliceIsUnique(const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1]) return {false, sorted[i]};
  }
  return {true, ""};
}

// Gathers a failure for each missing key instead of stopping at the first, so one load reports
// them all. No failure gives an empty optional.
std::optional<Error> Config::assertConfigDefined(const std::vector<std::string>& keys) const {
  std::vector<Error> errs;
  for (const std::string& key : keys) {
    if (GetString(key).empty()) errs.push_back(Errorf("Configuration key %q is not defined", key));
  }
  return util::AppendErrors(errs);
}

std::optional<Error> Config::assertConfigPathIsAbsolute(
    const std::vector<std::string>& keys) const {
  std::vector<Error> errs;
  for (const std::string& key : keys) {
    const std::string value = GetString(key);
    // An empty value fails here as well, so an empty directory setting is reported twice, as
    // undefined and as not absolute.
    if (!value.starts_with('/')) {
      errs.push_back(
          Errorf("Path defined by the configuration key %q is not absolute: %q", key, value));
    }
  }
  return util::AppendErrors(errs);
}

std::optional<Error> Config::assertConfigPathIsPlain(const std::vector<std::string>& keys) const {
  std::vector<Error> errs;
  for (const std::string& key : keys) {
    const std::string value = GetString(key);
    // Empty and relative values have their own failures.
    if (!value.starts_with('/')) continue;
    // A path must already be in its cleaned form: "/var/log/" is refused because it cleans to
    // "/var/log". The value is reported, not rewritten.
    if (const std::string clean = fs::Clean(value); clean != value) {
      errs.push_back(Errorf("Path defined by the configuration key %q is not clean (%q): %q", key,
                            clean, value));
      // One failure per key is enough; the characters are looked at only once the path is clean.
      continue;
    }
    for (const char c : value) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control
      // characters below 0x20; the cast keeps non-ASCII letters allowed.
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == ' ' || kShellCharacters.find(c) != std::string::npos) {
        errs.push_back(Errorf(
            "Path defined by the configuration key %q holds %q; white space, quotes and shell "
            "characters are not allowed: %q",
            key, std::string(1, c), value));
        // Only the first offending character is named: "/opt/$(id)" reports "$" and not the
        // parentheses.
        break;
      }
    }
  }
  return util::AppendErrors(errs);
}

// Collects the failures of all checks into one error. A worker is done after the fixed
// directories; on a master the etcd storage path must also be set and absolute, so a relative one
// fails there and passes on a worker.
std::optional<Error> Config::validateConfigSetup() const {
  std::optional<Error> errs =
      util::AppendErrors(assertConfigDefined(kFixedDirs), assertConfigPathIsAbsolute(kFixedDirs),
                         assertConfigPathIsPlain(kFixedDirs));
  if (!IsMaster()) return errs;
  const std::vector<std::string> storage = {std::string(kEtcdStoragePathKey)};
  return util::AppendErrors(errs, assertConfigDefined(storage),
                            assertConfigPathIsAbsolute(storage));
}

// Unlike the setup checks, this stops at the first failing step, so the order of the steps decides
// which message is seen. Only the missing cluster keys are reported together.
std::optional<Error> Config::validateConfigRuntime() const {
  if (auto missing = assertConfigDefined(kClusterKeys)) return missing;
  if (NodeGroup().empty()) return Error("node_group must be specified");

  const bool isMaster = IsMaster();
  if (isMaster) {
    const int64_t masters = MasterNumber();
    // The group's name is tested before the numbers, so a master in group "masters" with a count
    // of 0 is told about the group.
    if (NodeGroup() != "master") {
      return Error("Master's node_group value must be 'master'");
    }
    if (masters < 1) return Error("master_number must be provided on master instances");
    const int64_t ordinal = NodeOrdinal();
    if (ordinal < 0) {
      return Error(
          "node_ordinal must be specified and must be an integer >= 0 on master instances");
    }
    // Ordinals count from zero: with three masters, 0, 1 and 2 are valid and 3 is not.
    if (ordinal >= masters) {
      return Error(
          "node_ordinal must be less than the specified number of masters on master instances");
    }
  }

  // Joins the addresses of all groups under a key into one list, so an address repeated in two
  // different groups is found as well as one repeated inside a group.
  auto groupAddresses = [this](const std::string& key) {
    std::vector<std::string> all;
    for (const std::string& group : getSortedKeys(key)) {
      for (std::string& a : GetStringSlice(key + "^" + group)) all.push_back(std::move(a));
    }
    return all;
  };

  // At least one master group must exist, though its list may be empty. Etcd groups have no such
  // minimum, since an empty list counts as unique.
  if (getSortedKeys("master_addresses").empty()) return Error("No master address groups provided");
  if (auto [unique, repeated] = sliceIsUnique(groupAddresses("master_addresses")); !unique) {
    return Errorf("Master address in the list is empty or non-unique: '%s'", repeated);
  }
  if (auto [unique, repeated] = sliceIsUnique(groupAddresses("etcd_addresses")); !unique) {
    return Errorf("Etcd address in the list is empty or non-unique: '%s'", repeated);
  }

  if (isMaster) {
    // Each message is itself the format string and needs exactly one %s, for the repeated address.
    // These lists are checked on masters only.
    static const std::pair<std::string_view, std::string_view> kLists[] = {
        {"master_addresses_all",
         "master_addresses_all list contains empty or non-unique address: '%s'"},
        {"etcd_addresses_all",
         "etcd_addresses_all list contains empty or non-unique address: '%s'"},
        {"etcd_addresses_initial",
         "etcd_addresses_initial list contains empty or non-unique address: '%s'"},
    };
    for (const auto& [key, message] : kLists) {
      if (auto [unique, repeated] = sliceIsUnique(GetStringSlice(key)); !unique) {
        return Errorf(message, repeated);
      }
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::config
