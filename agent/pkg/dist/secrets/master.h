#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/dist/secrets/layout.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/timing.h"
#include "base/value.h"
#include "common/pkg/gencert/secret_packages.h"

namespace nuvra::config {
class Config;
}

// The masters' secrets pass: every master keeps one current master package
// in the store (taking it over from the legacy prefix, repairing it, or
// making the first one), publishes node.tgz and the administrator
// kubeconfig from it, shares its discovery and status files, and derives
// where the masters and etcd peers are from the other masters' discovery
// files. The masters agree through the store alone: the greatest package
// name is current.
namespace nuvra::secrets {

// Reading one prefix of the store. List gives the names under the prefix
// (without the prefix and its "/") that the filter admits, in list order;
// Read gives the named files, and its first failure ends the read. The two
// are apart so that a master fetches only the one package it uses.
struct DownloadOperation {
  std::function<Result<std::vector<std::string>>(const re2::RE2& filter)> List;
  std::function<Result<FileSet>(const std::vector<std::string>& names)> Read;
};

// Storing a file set under one prefix (uploadDataToObjectStore's rules).
using UploadOperation = std::function<Status(const FileSet& files)>;

// The operations bound to a store (which must outlive them) and a prefix.
DownloadOperation DownloadFrom(object_store::ObjectStore& store, std::string prefix);
UploadOperation UploadTo(object_store::ObjectStore& store, std::string prefix,
                         const Clock& clock = SystemClock());

// Every file the filter admits: List, then Read of all listed names.
[[nodiscard]] Result<FileSet> download(const DownloadOperation& op, const re2::RE2& filter);

// The master pass reads "data/master", the legacy "master", "data/node" and
// "data/client", and writes the three "data/" prefixes. Held gives the
// files of the master package this node applied last (its current/; unset:
// none), read only when the store has no sound CA to offer: a master never
// makes a new CA while it holds a valid one.
struct MasterDownloads {
  DownloadOperation Master;
  DownloadOperation LegacyMaster;
  DownloadOperation Node;
  DownloadOperation Client;
  std::function<Result<FileSet>()> Held;
};
struct MasterUploads {
  UploadOperation Master;
  UploadOperation Node;
  UploadOperation Client;
};

// What a pass hands back: the files the node keeps locally (the members of
// the master package on masters, of node.tgz on workers) and the runtime
// configuration to merge into the configuration (keys
// "etcd_peer_addresses", "master_addresses", "etcd_addresses"; may be
// empty).
struct SecretsResult {
  FileSet Files;
  Value::Map Runtime;
};

using StartTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The YAML of this agent's status document, published as the master's
// status file; "" publishes none. The agent's wiring builds it from the
// configuration, node name, binary checksum and start time with the
// process-wide condition registry.
using MasterStatusBuilder = std::function<std::string(
    config::Config& cfg, std::string_view nodeName, std::string_view binarySha, StartTime start)>;

// A pass stops after this many iterations in a row that changed the
// package, and tries again in the next cycle, so the agent's cycle is never
// held for ever by masters that keep replacing each other's packages.
inline constexpr int kMaxChangedIterations = 5;

// What the master pass takes from outside; empty members are the real ones.
struct MasterEnv {
  // The clock that names and stamps new packages, and the sleep between
  // iterations.
  Timing timing;
  // A number in [0, n) for the pause's jitter (rnd::Intn).
  std::function<int64_t(int64_t)> intn;
  MasterStatusBuilder status;
  // The condition registry the pass records its outcome in (the
  // process-wide one when null).
  conditions::ConditionRegistry* registry = nullptr;
  int maxChangedIterations = kMaxChangedIterations;
};

// One master pass: iterations until one neither fails nor changes the
// package (each changing one followed by a pause of 2 to 4 seconds), with
// each iteration's uploads, condition and status file. Gives the local
// files and the runtime configuration, or the iteration's failure joined
// with the upload failures, or a failure when the package still changed
// after env.maxChangedIterations iterations.
[[nodiscard]] Result<SecretsResult> masterProcess(config::Config& cfg, std::string_view nodeName,
                                                  std::string_view binarySha, StartTime startTime,
                                                  const MasterDownloads& downloads,
                                                  const MasterUploads& uploads,
                                                  const MasterEnv& env = {});

// One iteration's five file sets and whether it put a master package into
// the master uploads.
struct MasterIteration {
  FileSet MasterUploads;
  FileSet NodeUploads;
  FileSet ClientUploads;
  FileSet Local;
  Value::Map Runtime;
  bool Changed = false;
};

// One iteration; it fills out as far as it got, also when it fails.
[[nodiscard]] std::optional<Error> masterProcessIteration(config::Config& cfg,
                                                          const MasterDownloads& downloads,
                                                          const Clock& clock, MasterIteration& out);

// "master-YYYY-MM-DD-hh-mm-ss.tgz" of the time in UTC.
std::string getMasterSecretPackageName(Clock::WallTime now);

// The greatest of the names that match "master-*.tgz" (no "/"), if any.
std::optional<std::string> findMasterPackage(const std::vector<std::string>& names);

// The package parameters from the configuration.
gencert::MasterSecretParams prepareMasterSecretParams(const config::Config& cfg);

// The discovery file of a master: "discovery-master-<ordinal>.yaml".
std::string masterDiscoveryFileName(int64_t ordinal);
// The status file of a master's agent: "status-master-agent-<ordinal>.yaml".
std::string masterStatusFileName(int64_t ordinal);

// The group of the discovered master (and etcd) addresses, and the prefix
// of the groups gathered from the masters' own address groups.
inline constexpr std::string_view kDynamicMasterDiscoveryGroup = "nuvra_dynamic_master_discovery";

// A master's discovery file, decoded leniently: numbers written as text
// count as numbers; missing or unconvertible values are 0, "" or empty.
struct MasterAutodiscoveryData {
  std::string Location;
  int64_t MasterNumber = 0;
  std::string NodeAddress;
  std::string NodeAddressIP;
  std::map<std::string, std::vector<std::string>> NodeAddresses;
  std::string NodeGroup;
  int64_t NodeOrdinal = 0;
  // The decoded mapping as it was.
  Value::Map Raw;

  // NodeAddressIP, or NodeAddress when that is empty.
  const std::string& Address() const;
};

// Appends the non-empty addresses of each of a master's address groups g to
// the group "nuvra_dynamic_master_discovery_" + g.
void gatherMasterAddressGroups(const MasterAutodiscoveryData& data, Value::Map& groups);

// This node's discovery file from the configuration (YAML, keys sorted).
std::string makeMasterAutodiscoveryFile(const config::Config& cfg);
// Decodes a discovery file; an error when it is not a YAML mapping.
[[nodiscard]] Result<MasterAutodiscoveryData> parseMasterAutodiscoveryFile(std::string_view yaml);

// The master's runtime configuration from its configuration and the
// downloaded "data/master" set; empty (with an ERROR) when master_number
// or node_ordinal is out of range.
Value::Map masterProcessIterationCalculateFullMasterAutodiscoveryData(const config::Config& cfg,
                                                                      const FileSet& masterSet);

}  // namespace nuvra::secrets
