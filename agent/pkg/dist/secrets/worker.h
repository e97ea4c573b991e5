#pragma once

#include <optional>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/dist/secrets/layout.h"
#include "agent/pkg/dist/secrets/master.h"
#include "base/error.h"
#include "base/value.h"

namespace nuvra::config {
class Config;
}

// The workers' secrets pass: it only reads "data/node", takes the members
// of node.tgz as the node's local secret files and turns the masters'
// discovery files there into where the masters are.
namespace nuvra::secrets {

// One worker pass. A store without node.tgz (no master has published it
// yet) fails the pass for this cycle; the next cycle looks again. The
// outcome is recorded in the NuvraAgentReady condition of the registry (the
// process-wide one when null), so a worker still waiting for its masters
// shows it on its Node.
[[nodiscard]] Result<SecretsResult> workerProcess(
    config::Config& cfg, const DownloadOperation& nodeDownload,
    conditions::ConditionRegistry* registry = nullptr);

// One iteration: Missing when "data/node" holds no node.tgz.
struct WorkerIteration {
  SecretsResult Secrets;
  bool Missing = false;
};
[[nodiscard]] Result<WorkerIteration> workerProcessIteration(config::Config& cfg,
                                                             const DownloadOperation& nodeDownload);

// The worker's runtime configuration from its configuration and the
// downloaded "data/node" set.
Value::Map workerProcessIterationCalculateFullMasterAutodiscoveryData(const config::Config& cfg,
                                                                      const FileSet& nodeSet);

// The number of masters a worker looks for while master_number is unset.
inline constexpr int64_t kWorkerDiscoverySlots = 15;

}  // namespace nuvra::secrets
