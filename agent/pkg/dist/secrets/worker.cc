/*
 * Downloads the node set from the store, unpacks node.tgz into the local secret files and works
 * out the masters' addresses from the discovery files that lie beside it. workerProcess runs one
 * iteration and turns its three outcomes, an error, a missing package or a result, into the
 * readiness condition and the return value. Nothing is written to the store or to disk here.
 */
#include "agent/pkg/dist/secrets/worker.h"

#include <re2/re2.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secrets/log.h"

namespace nuvra::secrets {

namespace {

// Takes the members of node.tgz as the node's local files.
std::optional<Error> workerProcessIterationProcessSecrets(const std::string& package,
                                                          FileSet& local) {
  auto members = extractTgz(package);
  if (!members) return members.error();
  merge(local, *members);
  return std::nullopt;
}

}  // namespace

// A master's place in the list is its number, and a master without a usable file keeps an empty
// string there. With three masters and files for 0 and 2 only, the list is [a0, "", a2].
Value::Map workerProcessIterationCalculateFullMasterAutodiscoveryData(const config::Config& cfg,
                                                                      const FileSet& nodeSet) {
  const int64_t n = cfg.MasterNumber();
  const int64_t slots = n > 0 ? n : kWorkerDiscoverySlots;
  // While the worker does not know the number of masters, the first valid
  // discovery file tells it.
  int64_t limit = n > 0 ? n : 0;
  std::vector<std::string> masters(static_cast<size_t>(slots));
  Value::Map groups;
  for (int64_t i = 0; i < slots && (limit == 0 || i < limit); ++i) {
    const std::string name = masterDiscoveryFileName(i);
    auto file = nodeSet.find(name);
    if (file == nodeSet.end()) continue;
    auto data = parseMasterAutodiscoveryFile(file->second);
    if (!data) {
      Logger().Warnf("Discovery master data file %v format is invalid, ignoring. Error: %v", name,
                     data.error());
      continue;
    }
    // Rejects a file whose number does not fit the count it announces, such as file 3 of 3
    // masters. It also rejects counts of zero or less, so the limit taken from a file below is at
    // least 1.
    if (i >= data->MasterNumber) {
      Logger().Warnf("Discovery master data file %v contains invalid data, ignoring. Data: %v",
                     name, Value(data->Raw));
      continue;
    }
    if (!data->Address().empty()) masters[static_cast<size_t>(i)] = data->Address();
    // Groups are collected even from a file without an address of its own, and they are kept when
    // the dynamic list is dropped below.
    gatherMasterAddressGroups(*data, groups);
    // If file 0 is missing and file 1 announces 3 masters, the search ends after file 2 instead of
    // going through all 15 slots.
    if (limit == 0) limit = data->MasterNumber;
  }
  // More masters announced than the worker looks for: no list at all
  // rather than a list that misses some.
  const int64_t length = limit <= slots ? limit : 0;
  Value::Map runtime;
  Value list = Value::MakeList();
  bool any = false;
  for (int64_t i = 0; i < length; ++i) {
    const std::string& address = masters[static_cast<size_t>(i)];
    any = any || !address.empty();
    list.Append(Value(address));
  }
  if (any) {
    groups[std::string(kDynamicMasterDiscoveryGroup)] = list;
    Value::Map etcd;
    etcd[std::string(kDynamicMasterDiscoveryGroup)] = list;
    runtime["etcd_addresses"] = Value(std::move(etcd));
  }
  if (!groups.empty()) runtime["master_addresses"] = Value(std::move(groups));
  return runtime;
}

Result<WorkerIteration> workerProcessIteration(config::Config& cfg,
                                               const DownloadOperation& nodeDownload) {
  WorkerIteration out;
  auto nodeSet = download(nodeDownload, NodeFilter());
  if (!nodeSet) return std::unexpected(nodeSet.error());
  auto package = nodeSet->find("node.tgz");
  if (package == nodeSet->end()) {
    // Reported apart from an error, so the caller can tell a package not yet published from a
    // failed download.
    out.Missing = true;
    return out;
  }
  if (auto err = workerProcessIterationProcessSecrets(package->second, out.Secrets.Files)) {
    return std::unexpected(*err);
  }
  // Without autodiscovery the runtime configuration stays empty and only the files are returned.
  if (cfg.MasterAutodiscoveryEnabled()) {
    out.Secrets.Runtime = workerProcessIterationCalculateFullMasterAutodiscoveryData(cfg, *nodeSet);
  }
  return out;
}

Result<SecretsResult> workerProcess(config::Config& cfg, const DownloadOperation& nodeDownload,
                                    conditions::ConditionRegistry* registry) {
  conditions::ConditionRegistry& conditions =
      registry != nullptr ? *registry : conditions::conditionRegistry();
  auto it = workerProcessIteration(cfg, nodeDownload);
  if (!it) {
    conditions::UpdateNuvraAgentReady(it.error(), std::nullopt, conditions);
    return std::unexpected(it.error());
  }
  // The agent's cycle is not held while no master has published the node
  // package yet: the step fails for this cycle and looks again in the next.
  if (it->Missing) {
    Logger().Info("Node package not found; looking again in the next cycle");
    Error missing("node package node.tgz not found in the secret store");
    conditions::UpdateNuvraAgentReady(missing, std::nullopt, conditions);
    return std::unexpected(std::move(missing));
  }
  // Reached only with a complete result; it clears the error an earlier cycle may have left in the
  // condition.
  conditions::UpdateNuvraAgentReady(std::nullopt, std::nullopt, conditions);
  return std::move(it->Secrets);
}

}  // namespace nuvra::secrets
