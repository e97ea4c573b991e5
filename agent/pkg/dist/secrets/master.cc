/*
 * Runs a master's secrets pass: it settles which master package in the object store is current,
 * publishes what nodes and clients need from it, and works out where the other masters are.
 * masterProcess drives the iterations and does the uploading, while masterProcessIteration and its
 * helpers read the store and collect the outcome in a MasterIteration. An iteration that puts a
 * package into the master uploads ends without local files or runtime configuration, and a
 * following one lists the store again and works from the greatest name it finds there. That detour
 * lets several masters settle on one package without talking to each other. A failing iteration
 * still has its collected sets uploaded, which the path for secrets held by the node relies on.
 */
#include "agent/pkg/dist/secrets/master.h"

#include <re2/re2.h>
#include <time.h>

#include <algorithm>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secrets/log.h"
#include "base/format.h"
#include "base/random.h"
#include "common/pkg/util/errors.h"
#include "ormel/cast.h"
#include "platform/yaml/yaml.h"

namespace nuvra::secrets {

namespace {

// These two names serve both as the member's name inside the master package and as the object's
// name under the node or client prefix.
constexpr std::string_view kNodePackage = "node.tgz";
constexpr std::string_view kAdminKubeconfig = "config";

// A package name as findMasterPackage takes it: "master-*.tgz" where the
// "*" holds no "/".
bool isMasterPackageName(std::string_view name) {
  // The "*" may stand for nothing, so "master-.tgz" with its 11 characters is accepted.
  // "master-2099.tgz.bak" fails on the suffix and "sub/master-2099.tgz" on the prefix.
  return name.size() >= std::string_view("master-.tgz").size() && name.starts_with("master-") &&
         name.ends_with(".tgz") && name.find('/') == std::string_view::npos;
}

// Package-like names anywhere below a prefix: never fetched, since only
// the current package is read.
bool looksLikePackage(std::string_view name) {
  // Judges only the part after the last "/", so it also catches "sub/master-2099.tgz", which
  // isMasterPackageName refuses. Such a name can neither become current nor be fetched along with
  // the discovery files.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.starts_with("master-") && base.ends_with(".tgz");
}

// Only an unset key takes the default; a value that is set is used as it stands, without a check
// for emptiness.
std::string stringOr(const config::Config& cfg, std::string_view key, std::string_view def) {
  return cfg.IsSet(key) ? cfg.GetString(key) : std::string(def);
}

// An unset ordinal becomes -1, which callers treat as "no valid slot": masterProcess then
// publishes no status file and the runtime calculation gives an empty map.
int64_t nodeOrdinal(const config::Config& cfg) {
  return cfg.IsSet(config::kNodeOrdinalKey) ? cfg.NodeOrdinal() : -1;
}

// node_address_ip, or node_address when that is empty.
std::string ownAddress(const config::Config& cfg) {
  // Has to follow the same preference as MasterAutodiscoveryData::Address, so that this node and
  // its peers derive the same address for its slot.
  std::string ip = cfg.GetString("node_address_ip");
  return ip.empty() ? cfg.GetString("node_address") : ip;
}

// Puts the own discovery file into each upload set whose downloaded set
// does not already hold it byte for byte.
void masterProcessIterationShareOwnAutodiscoveryData(const config::Config& cfg,
                                                     const FileSet& masterSet,
                                                     const FileSet& nodeSet,
                                                     const FileSet& clientSet,
                                                     MasterIteration& out) {
  const std::string name = masterDiscoveryFileName(nodeOrdinal(cfg));
  const std::string content = makeMasterAutodiscoveryFile(cfg);
  auto share = [&](const FileSet& downloaded, FileSet& uploads) {
    auto it = downloaded.find(name);
    // Each prefix is judged by its own downloaded set, so one stale copy causes one upload. A name
    // the listing filter does not admit is missing from the set and therefore goes up in every
    // iteration.
    if (it == downloaded.end() || it->second != content) uploads[name] = content;
  };
  share(masterSet, out.MasterUploads);
  share(nodeSet, out.NodeUploads);
  share(clientSet, out.ClientUploads);
}

// The older packages of "data/master", newest first, each read only when
// the current one is damaged, and the node's own secrets after them.
gencert::PackageFallbacks fallbacksFor(const MasterDownloads& downloads,
                                       const std::vector<std::string>& names,
                                       const std::string& current) {
  gencert::PackageFallbacks fallbacks;
  for (const std::string& name : names) {
    // The current package is left out because these are the substitutes for it, and nested or
    // oddly named files are dropped by the same test that chooses the current one.
    if (name != current && isMasterPackageName(name)) fallbacks.Older.push_back(name);
  }
  std::sort(fallbacks.Older.begin(), fallbacks.Older.end(), std::greater<>());
  // Holds downloads by reference, so the returned fallbacks must not outlive it; the one caller
  // uses them within a single validation call.
  fallbacks.ReadOlder = [&downloads](const std::string& name) -> Result<std::string> {
    auto files = downloads.Master.Read({name});
    if (!files) return std::unexpected(files.error());
    auto it = files->find(name);
    // A read that succeeds without giving the requested name is an error here, not an empty
    // package.
    if (it == files->end()) return std::unexpected(Error("master package " + name + " not read"));
    return std::move(it->second);
  };
  if (downloads.Held) fallbacks.Held = downloads.Held;
  return fallbacks;
}

// With no package in the store, a master that holds the cluster's secrets
// with a valid CA publishes a package made from them instead of a new CA:
// a store that only looks empty (a missing directory, a wrong bucket) must
// not re-key the cluster. The iteration then fails, so that the condition
// shows the store's state, and the next cycle uses the published package.
// Without such secrets the result is nothing and a new candidate is made.
Result<std::optional<Error>> publishHeldSecrets(const MasterDownloads& downloads,
                                                const gencert::MasterSecretParams& params,
                                                const Clock& clock, MasterIteration& out) {
  // The result has three outcomes: an unexpected error when reading or packing failed, an empty
  // optional when this node has nothing usable, and an optional holding an Error when a package
  // was put into the uploads.
  if (!downloads.Held) return std::optional<Error>();
  auto held = downloads.Held();
  // A failed read is not taken for "holds nothing", since that would let the caller go on and make
  // a new CA.
  if (!held) return std::unexpected(held.error());
  if (held->empty()) return std::optional<Error>();
  gencert::MasterSecrets secrets = gencert::MasterSecretsFromFiles(*held);
  if (auto valid = gencert::ValidateCAPair(secrets.Certs.Find(gencert::kCAID), clock); !valid) {
    Logger().Warnf(
        "The secret store holds no master package and the cluster CA this node holds is not "
        "valid (%v); a new one is made",
        valid.error());
    return std::optional<Error>();
  }
  Logger().LogError(
      "The secret store holds no master package, although this node holds the cluster's "
      "secrets with a valid CA: publishing a package made from them instead of a new CA");
  auto bytes = gencert::RepairedMasterSecretsTgzArchive(std::move(secrets), params, clock);
  if (!bytes) return std::unexpected(bytes.error());
  // masterProcess uploads this set even though the iteration is about to report an error, which is
  // how the package reaches the store for the next cycle.
  out.MasterUploads[getMasterSecretPackageName(clock.Now())] = std::move(*bytes);
  out.Changed = true;
  return std::optional<Error>(
      Error("The secret store holds no master package; one made from the secrets this node holds "
            "was published"));
}

// Decides the current package: repaired, taken over from the legacy
// prefix, or newly made; any of these puts it into the master uploads and
// marks the iteration changed.
std::optional<Error> masterProcessIterationSecretsMasterPackageCheckAndUpdate(
    const config::Config& cfg, const MasterDownloads& downloads,
    const std::vector<std::string>& masterNames, const std::optional<std::string>& current,
    const FileSet& masterSet, const std::optional<std::string>& legacyName,
    const FileSet& legacySet, const Clock& clock, MasterIteration& out) {
  Logger().Debugf("Master package listed: %v", current.value_or(""));
  const gencert::MasterSecretParams params = prepareMasterSecretParams(cfg);
  if (current) {
    // The current name is on the list of files that masterProcessIteration asks for, so its bytes
    // are expected in this set.
    const std::string& bytes = masterSet.at(*current);
    auto repaired = gencert::ValidateMasterSecretsTgzArchive(
        *current, bytes, params, fallbacksFor(downloads, masterNames, *current), clock);
    if (!repaired) {
      Logger().LogErrorf("Master package validation and updating failed (should never happen): %v",
                         repaired.error());
      return repaired.error();
    }
    // An empty optional means that the package stands as it is. Otherwise the replacement is
    // stored beside the old one, and it is taken up next only if its name sorts after the current
    // one, as a name made from a later second does.
    if (*repaired) {
      out.MasterUploads[getMasterSecretPackageName(clock.Now())] = std::move(**repaired);
      out.Changed = true;
    }
    return std::nullopt;
  }
  if (legacyName) {
    // The legacy package keeps its name and bytes and is not validated here. Once it is listed
    // under "data/master", the next iteration checks and repairs it like any other current
    // package.
    out.MasterUploads[*legacyName] = legacySet.at(*legacyName);
    out.Changed = true;
    return std::nullopt;
  }
  // Comes before the generation below, so that a new CA is made only after the secrets this node
  // holds have been ruled out.
  auto published = publishHeldSecrets(downloads, params, clock, out);
  if (!published) {
    Logger().LogErrorf("Making a master package from the secrets this node holds failed: %v",
                       published.error());
    return published.error();
  }
  if (*published) return **published;
  Logger().Info("Generating a new master package candidate...");
  auto fresh = gencert::GetMasterSecretsTgzArchive(params, clock);
  if (!fresh) {
    Error err = Error::Wrap(fresh.error(), "Master secrets tgz archive generation failed");
    Logger().LogErrorf("Master package generation failed (should never happen): %v", err);
    return err;
  }
  // It is only a candidate: another master may upload one at the same moment, and the greatest
  // name seen in the next listing decides which of them is used.
  out.MasterUploads[getMasterSecretPackageName(clock.Now())] = std::move(*fresh);
  out.Changed = true;
  return std::nullopt;
}

// Publishes node.tgz and the administrator kubeconfig of the current
// package where the store's copies differ, and keeps its members locally.
std::optional<Error> masterProcessIterationProcessSecrets(const std::string& package,
                                                          const FileSet& nodeSet,
                                                          const FileSet& clientSet,
                                                          MasterIteration& out) {
  // A package that cannot be unpacked fails the iteration before anything from it is published or
  // kept locally.
  auto members = extractTgz(package);
  if (!members) return members.error();
  auto publish = [&](std::string_view name, const FileSet& downloaded, FileSet& uploads) {
    // A package without the file publishes nothing rather than an empty
    // file over the store's good one.
    auto own = members->find(std::string(name));
    if (own == members->end() || own->second.empty()) return;
    auto stored = downloaded.find(std::string(name));
    // Comparing the content avoids rewriting an unchanged file in each cycle, and it also puts the
    // package's version back over a copy that was altered in the store.
    if (stored == downloaded.end() || stored->second != own->second) {
      uploads[std::string(name)] = own->second;
    }
  };
  publish(kNodePackage, nodeSet, out.NodeUploads);
  publish(kAdminKubeconfig, clientSet, out.ClientUploads);
  // All members are kept on the master, not just the two published above.
  merge(out.Local, *members);
  return std::nullopt;
}

}  // namespace

DownloadOperation DownloadFrom(object_store::ObjectStore& store, std::string prefix) {
  // Each operation keeps its own copy of the prefix but refers to the store. The filter is passed
  // on by address, so it need only live for the duration of the List call.
  return DownloadOperation{
      .List = [&store, prefix](
                  const re2::RE2& filter) { return listDataInObjectStore(prefix, store, &filter); },
      .Read =
          [&store, prefix](const std::vector<std::string>& names) {
            return readDataFromObjectStore(prefix, store, names);
          }};
}

UploadOperation UploadTo(object_store::ObjectStore& store, std::string prefix, const Clock& clock) {
  // The clock is held by reference just like the store, so both must outlive the returned
  // operation.
  return [&store, prefix = std::move(prefix), &clock](const FileSet& files) {
    return uploadDataToObjectStore(prefix, files, store, clock);
  };
}

Result<FileSet> download(const DownloadOperation& op, const re2::RE2& filter) {
  auto names = op.List(filter);
  if (!names) return std::unexpected(names.error());
  return op.Read(*names);
}

// The fields run from year to second and are padded with zeros, so comparing two names as text
// compares their times; findMasterPackage and the fallback order depend on this. The resolution is
// one second, so packages made within the same second share a name.
std::string getMasterSecretPackageName(Clock::WallTime now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm utc {};
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0: January 2024 is held as 124 and 0 and printed as
  // 2024 and 01.
  return Sprintf("master-%04d-%02d-%02d-%02d-%02d-%02d.tgz", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::optional<std::string> findMasterPackage(const std::vector<std::string>& names) {
  std::optional<std::string> found;
  for (const std::string& name : names) {
    // Compares as it goes, so the listing may come in any order; names that do not match are
    // passed over even when they sort higher.
    if (isMasterPackageName(name) && (!found || name > *found)) found = name;
  }
  return found;
}

gencert::MasterSecretParams prepareMasterSecretParams(const config::Config& cfg) {
  gencert::MasterSecretParams p;
  p.ClusterName = cfg.GetString(config::kClusterNameKey);
  p.K8sVersion = stringOr(cfg, "nuvra^version^k8s", "1.17.17");
  const std::string port = stringOr(cfg, "cluster^network^apiserversecureport", "443");
  const std::vector<std::string> masters = cfg.GetStringSlice("master_addresses_all");
  for (const std::string& address : masters) p.MasterAddresses.push_back(address + ":" + port);
  if (masters.empty()) p.MasterAddresses.push_back("127.0.0.1:" + port);
  // Collects the names and addresses under which the API server is reached: the masters, the
  // in-cluster service names from short to fully qualified, loopback and the service address. With
  // the default domain the longest name is "kubernetes.default.svc.cluster.local".
  p.ApiserverSANs = masters;
  for (const char* name : {"kubernetes", "kubernetes.default", "kubernetes.default.svc"}) {
    p.ApiserverSANs.emplace_back(name);
  }
  p.ApiserverSANs.push_back("kubernetes.default.svc." +
                            stringOr(cfg, "cluster^network^dnsdomain", "cluster.local"));
  p.ApiserverSANs.emplace_back("127.0.0.1");
  p.ApiserverSANs.push_back(stringOr(cfg, "cluster^network^masterip", "100.64.0.1"));
  p.EtcdSANs = cfg.GetStringSlice("etcd_addresses_all");
  p.EtcdSANs.emplace_back("127.0.0.1");
  p.ExtraCAs = cfg.CollectExtrasKubernetesAPIServerServingCerts().AllCerts;
  return p;
}

std::string masterDiscoveryFileName(int64_t ordinal) {
  return "discovery-master-" + std::to_string(ordinal) + ".yaml";
}

std::string masterStatusFileName(int64_t ordinal) {
  return "status-master-agent-" + std::to_string(ordinal) + ".yaml";
}

const std::string& MasterAutodiscoveryData::Address() const {
  // Gives a reference into this object, which is valid only as long as the object lives and the
  // chosen field is left alone.
  return NodeAddressIP.empty() ? NodeAddress : NodeAddressIP;
}

void gatherMasterAddressGroups(const MasterAutodiscoveryData& data, Value::Map& groups) {
  for (const auto& [group, addresses] : data.NodeAddresses) {
    const std::string name = std::string(kDynamicMasterDiscoveryGroup) + "_" + group;
    for (const std::string& address : addresses) {
      // The group is created at its first non-empty address, so a group with only empty ones
      // leaves no entry. Repeated calls with the same map add to it, which is how the addresses of
      // several masters end up in one list.
      if (!address.empty()) groups[name].Append(Value(address));
    }
  }
}

std::string makeMasterAutodiscoveryFile(const config::Config& cfg) {
  Value::Map groups;
  for (const auto& [group, addresses] : cfg.GetStringMapStringSlice("node_addresses")) {
    groups[group] = Value(addresses);
  }
  // Peers and this node's later iterations compare the file byte for byte, so the text must depend
  // on the configuration alone; a time or a random value in it would cause an upload in every
  // iteration.
  Value::Map doc;
  doc["location"] = Value(cfg.GetString(config::kLocationKey));
  doc["master_number"] = Value(cfg.MasterNumber());
  doc["node_address"] = Value(cfg.GetString("node_address"));
  doc["node_address_ip"] = Value(cfg.GetString("node_address_ip"));
  doc["node_addresses"] = Value(std::move(groups));
  doc["node_group"] = Value(cfg.GetString(config::kNodeGroupKey));
  doc["node_ordinal"] = Value(nodeOrdinal(cfg));
  return yaml::Write(Value(std::move(doc)));
}

Result<MasterAutodiscoveryData> parseMasterAutodiscoveryFile(std::string_view text) {
  auto doc = yaml::ReadMap(text);
  if (!doc) return std::unexpected(doc.error());
  MasterAutodiscoveryData d;
  auto get = [&](std::string_view key) {
    auto it = doc->find(key);
    // A missing key yields a null Value, which the conversions below turn into 0, "" or an empty
    // map.
    return it == doc->end() ? Value() : it->second;
  };
  d.Location = ormel::ToString(get("location"));
  d.MasterNumber = ormel::ToInt64(get("master_number"));
  d.NodeAddress = ormel::ToString(get("node_address"));
  d.NodeAddressIP = ormel::ToString(get("node_address_ip"));
  d.NodeAddresses = ormel::ToStringMapStringSlice(get("node_addresses"));
  d.NodeGroup = ormel::ToString(get("node_group"));
  d.NodeOrdinal = ormel::ToInt64(get("node_ordinal"));
  // Must come last, because get reads from the mapping that is moved away here.
  d.Raw = std::move(*doc);
  return d;
}

Value::Map masterProcessIterationCalculateFullMasterAutodiscoveryData(const config::Config& cfg,
                                                                      const FileSet& masterSet) {
  const int64_t n = cfg.MasterNumber();
  const int64_t own = nodeOrdinal(cfg);
  // The ordinal is used as an index into lists of master_number entries, so with 3 masters only 0,
  // 1 and 2 are accepted. This check also guards the conversions to size_t below.
  if (n < 1 || own < 0 || own >= n) {
    Logger().LogErrorf("Incorrect master configutation: master_number=%v, node_ordinal=%v", n, own);
    return {};
  }
  const bool discovery = cfg.MasterAutodiscoveryEnabled();
  // Slot i belongs to the master with ordinal i and stays "" while that master is unknown, so the
  // position keeps its meaning.
  std::vector<std::string> etcd(static_cast<size_t>(n));
  std::vector<std::string> masters(static_cast<size_t>(n));
  Value::Map groups;
  for (int64_t i = 0; discovery && i < n; ++i) {
    // This node's slot comes from its own configuration, not from a file in the store that may be
    // stale.
    if (i == own) continue;
    const std::string name = masterDiscoveryFileName(i);
    auto file = masterSet.find(name);
    if (file == masterSet.end()) continue;
    auto data = parseMasterAutodiscoveryFile(file->second);
    if (!data) {
      Logger().Warnf("Master auto-discovery file %v is formatted incorrectly; ignoring", name);
      continue;
    }
    // A file written for another number of masters describes a different layout, so neither its
    // address nor its groups are used.
    if (data->MasterNumber != n) {
      Logger().Warnf(
          "Master auto-discovery file %v contains unexpected number of masters %v (expected %v); "
          "ignoring",
          name, data->MasterNumber, n);
      continue;
    }
    if (!data->Address().empty()) {
      etcd[static_cast<size_t>(i)] = data->Address();
      masters[static_cast<size_t>(i)] = data->Address();
    }
    gatherMasterAddressGroups(*data, groups);
  }
  const std::vector<std::string> initial = cfg.GetStringSlice("etcd_addresses_initial");
  // Stops at the shorter of the two lists, so surplus initial entries are ignored. An empty entry
  // leaves the discovered address in place: [e0, e1, ''] replaces slots 0 and 1 and keeps slot 2.
  for (size_t i = 0; i < etcd.size() && i < initial.size(); ++i) {
    if (!initial[i].empty()) etcd[i] = initial[i];
  }
  // Set after the initial peers, so that an entry there cannot displace this node's own address.
  etcd[static_cast<size_t>(own)] = ownAddress(cfg);
  masters[static_cast<size_t>(own)] = ownAddress(cfg);

  Value::Map runtime;
  runtime["etcd_peer_addresses"] = Value(etcd);
  // With discovery switched off only the etcd peers are handed over, and they then come from the
  // initial list and this node alone.
  if (discovery) {
    groups[std::string(kDynamicMasterDiscoveryGroup)] = Value(masters);
    runtime["master_addresses"] = Value(std::move(groups));
    Value::Map etcdGroups;
    etcdGroups[std::string(kDynamicMasterDiscoveryGroup)] = Value(etcd);
    runtime["etcd_addresses"] = Value(std::move(etcdGroups));
  }
  return runtime;
}

std::optional<Error> masterProcessIteration(config::Config& cfg, const MasterDownloads& downloads,
                                            const Clock& clock, MasterIteration& out) {
  out = MasterIteration{};
  // Only the current package is read: the store keeps every older
  // candidate and repair, and reading them all would grow without bound.
  auto masterNames = downloads.Master.List(MasterFilter());
  if (!masterNames) return masterNames.error();
  const std::optional<std::string> current = findMasterPackage(*masterNames);
  std::vector<std::string> wanted;
  for (const std::string& name : *masterNames) {
    if (!looksLikePackage(name)) wanted.push_back(name);
  }
  if (current) wanted.push_back(*current);
  auto masterSet = downloads.Master.Read(wanted);
  if (!masterSet) return masterSet.error();

  std::optional<std::string> legacyName;
  FileSet legacySet;
  // The legacy prefix is consulted only while "data/master" has no package, so a greater legacy
  // name cannot displace a current one.
  if (!current) {
    auto legacyNames = downloads.LegacyMaster.List(MasterFilter());
    if (!legacyNames) return legacyNames.error();
    legacyName = findMasterPackage(*legacyNames);
    if (legacyName) {
      auto legacy = downloads.LegacyMaster.Read({*legacyName});
      if (!legacy) return legacy.error();
      legacySet = std::move(*legacy);
    }
  }

  // Both sets are fetched before the package decision, so a node or client prefix that cannot be
  // read ends the iteration before a package is repaired or made.
  auto nodeSet = download(downloads.Node, NodeFilter());
  if (!nodeSet) return nodeSet.error();
  auto clientSet = download(downloads.Client, ClientFilter());
  if (!clientSet) return clientSet.error();

  // Done ahead of the package step, so the discovery files go out even in an iteration that
  // changes the package or fails on it, and peers learn of this master early.
  if (cfg.MasterAutodiscoveryEnabled()) {
    masterProcessIterationShareOwnAutodiscoveryData(cfg, *masterSet, *nodeSet, *clientSet, out);
  }

  if (auto err = masterProcessIterationSecretsMasterPackageCheckAndUpdate(
          cfg, downloads, *masterNames, current, *masterSet, legacyName, legacySet, clock, out)) {
    return err;
  }
  // A changed package is not in masterSet yet, so nothing can be published from it. Past this
  // point current is set: without one, the check above either fails or marks the iteration
  // changed.
  if (out.Changed) return std::nullopt;

  if (auto err = masterProcessIterationProcessSecrets(masterSet->at(*current), *nodeSet, *clientSet,
                                                      out)) {
    return err;
  }
  out.Runtime = masterProcessIterationCalculateFullMasterAutodiscoveryData(cfg, *masterSet);
  return std::nullopt;
}

Result<SecretsResult> masterProcess(config::Config& cfg, std::string_view nodeName,
                                    std::string_view binarySha, StartTime startTime,
                                    const MasterDownloads& downloads, const MasterUploads& uploads,
                                    const MasterEnv& env) {
  const Clock& clock = env.timing.Source != nullptr ? *env.timing.Source : SystemClock();
  conditions::ConditionRegistry& registry =
      env.registry != nullptr ? *env.registry : conditions::conditionRegistry();
  for (int iteration = 1;; ++iteration) {
    MasterIteration it;
    // The error is kept instead of returned at once, because the sets filled so far, the condition
    // and the status file still have to go out.
    const std::optional<Error> iterationErr = masterProcessIteration(cfg, downloads, clock, it);

    std::optional<Error> uploadErrs;
    if (!it.NodeUploads.empty())
      uploadErrs = util::AppendErrors(uploadErrs, uploads.Node(it.NodeUploads));
    if (!it.ClientUploads.empty()) {
      uploadErrs = util::AppendErrors(uploadErrs, uploads.Client(it.ClientUploads));
    }
    // Runs before the status is built, so that the status can show this outcome. The master upload
    // comes later and its failure therefore does not reach the condition.
    conditions::UpdateNuvraAgentReady(iterationErr, uploadErrs, registry);

    const int64_t ordinal = nodeOrdinal(cfg);
    if (env.status && ordinal >= 0) {
      std::string status = env.status(cfg, nodeName, binarySha, startTime);
      if (!status.empty()) it.MasterUploads[masterStatusFileName(ordinal)] = std::move(status);
    }
    if (!it.MasterUploads.empty()) {
      uploadErrs = util::AppendErrors(uploadErrs, uploads.Master(it.MasterUploads));
    }

    // Any failure ends the whole pass without a retry here, and the local files and runtime
    // configuration of the iteration are dropped.
    if (auto err = util::AppendErrors(iterationErr, uploadErrs)) return std::unexpected(*err);
    if (!it.Changed) return SecretsResult{std::move(it.Local), std::move(it.Runtime)};
    // Checked before the pause, so a limit of 5 means five iterations with four pauses between
    // them.
    if (iteration >= env.maxChangedIterations) {
      return std::unexpected(Logger().Errorf(
          "Master package still changing after %v iterations; trying again in the next cycle",
          iteration));
    }
    // Adds 0 to 1999 ms to the fixed 2000, so a pause lasts 2000 to 3999 ms. The random part keeps
    // masters that started together from listing and uploading in step.
    const int64_t jitter = env.intn ? env.intn(2000) : rnd::Intn(2000);
    env.timing.sleep(Duration{(2000 + jitter) * Duration::kMillisecond});
  }
}

}  // namespace nuvra::secrets
