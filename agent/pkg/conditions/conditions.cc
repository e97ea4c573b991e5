#include "agent/pkg/conditions/conditions.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "common/pkg/util/errors.h"

namespace nuvra::conditions {
namespace {

Time WallClockNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::mutex clock_mu;
Clock clock_fn = WallClockNow;  // guarded by clock_mu

Time Now() {
  std::lock_guard lock(clock_mu);
  return clock_fn();
}

std::optional<Error> Join(const std::vector<std::optional<Error>>& errors) {
  std::optional<Error> joined;
  for (const auto& e : errors) joined = util::AppendErrors(joined, e);
  return joined;
}

// The reason at the position of the first error; a shorter list lends its
// last reason to every later position, and an empty list gives none.
std::string FailureReason(const std::vector<std::string>& reasons,
                          const std::vector<std::optional<Error>>& errors) {
  if (reasons.empty()) return "";
  size_t first = 0;
  while (first < errors.size() && !errors[first]) ++first;
  return reasons[std::min(first, reasons.size() - 1)];
}

// Steps shared by the three rules: one reading of the clock, a new record
// when there is none, the heartbeat, and the transition time when the
// status text changes. apply sets status, reason and message.
template <class F>
NuvraCondition Update(std::optional<NuvraCondition> current, std::string_view type,
                      std::string_view initial_status, F apply) {
  const Time now = Now();
  NuvraCondition c;
  if (current) {
    c = std::move(*current);
  } else {
    c.Type = std::string(type);
    c.Status = std::string(initial_status);
    c.LastHeartbeatTime = now;
    c.LastTransitionTime = now;
  }
  c.LastHeartbeatTime = now;
  const std::string before = c.Status;
  apply(c, before);
  if (c.Status != before) c.LastTransitionTime = now;
  return c;
}

void Store(NuvraCondition c) { conditionRegistry().Set(std::move(c)); }

}  // namespace

std::optional<NuvraCondition> ConditionRegistry::Get(std::string_view type) const {
  std::lock_guard lock(mu_);
  auto it = conditions_.find(type);
  if (it == conditions_.end()) return std::nullopt;
  return it->second;
}

void ConditionRegistry::Set(NuvraCondition condition) {
  std::lock_guard lock(mu_);
  std::string type = condition.Type;
  conditions_.insert_or_assign(std::move(type), std::move(condition));
}

std::vector<NuvraCondition> ConditionRegistry::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<NuvraCondition> out;
  out.reserve(conditions_.size());
  for (const auto& [_, c] : conditions_) out.push_back(c);
  return out;
}

ConditionRegistry& conditionRegistry() {
  static ConditionRegistry registry;
  return registry;
}

Clock SetClock(Clock clock) {
  std::lock_guard lock(clock_mu);
  return std::exchange(clock_fn, clock ? std::move(clock) : Clock(WallClockNow));
}

NuvraCondition updateConditionBasedOnErrors(std::optional<NuvraCondition> current,
                                            std::string_view type, std::string_view ok_reason,
                                            std::string_view ok_message,
                                            const std::vector<std::string>& reasons,
                                            const std::vector<std::optional<Error>>& errors) {
  return Update(std::move(current), type, kStatusUnknown,
                [&](NuvraCondition& c, const std::string&) {
                  if (auto joined = Join(errors)) {
                    c.Status = kStatusFalse;
                    c.Reason = FailureReason(reasons, errors);
                    c.Message = joined->text();
                  } else {
                    c.Status = kStatusTrue;
                    c.Reason = ok_reason;
                    c.Message = ok_message;
                  }
                });
}

NuvraCondition updateConditionBasedOnBoolean(std::optional<NuvraCondition> current, bool flag,
                                             std::string_view type, std::string_view true_reason,
                                             std::string_view true_message,
                                             std::string_view false_reason,
                                             std::string_view false_message) {
  return Update(std::move(current), type, kStatusUnknown,
                [&](NuvraCondition& c, const std::string&) {
                  c.Status = flag ? kStatusTrue : kStatusFalse;
                  c.Reason = flag ? true_reason : false_reason;
                  c.Message = flag ? true_message : false_message;
                });
}

NuvraCondition updateConditionBasedOnRestartAndErrors(
    std::optional<NuvraCondition> current, std::string_view type, std::string_view ok_reason,
    std::string_view ok_message, std::string_view repeated_restart_reason,
    std::string_view repeated_restart_message, std::string_view started_reason,
    std::string_view started_message, bool restarted, const std::vector<std::string>& reasons,
    const std::vector<std::optional<Error>>& errors) {
  // A new record starts with no status, so the first restart a process
  // reports reads as a start, not as a repeated restart.
  return Update(std::move(current), type, "", [&](NuvraCondition& c, const std::string& before) {
    if (auto joined = Join(errors)) {
      c.Status = kStatusFalse;
      c.Reason = FailureReason(reasons, errors);
      c.Message = joined->text();
    } else if (restarted && (before == kStatusUnknown || before == kStatusFalse)) {
      c.Status = kStatusFalse;
      c.Reason = repeated_restart_reason;
      c.Message = repeated_restart_message;
    } else if (restarted) {
      c.Status = kStatusUnknown;
      c.Reason = started_reason;
      c.Message = started_message;
    } else {
      c.Status = kStatusTrue;
      c.Reason = ok_reason;
      c.Message = ok_message;
    }
  });
}

NuvraCondition updateNuvraAgentReady(std::optional<NuvraCondition> current,
                                     const std::optional<Error>& package_err,
                                     const std::optional<Error>& store_err) {
  return updateConditionBasedOnErrors(
      std::move(current), "NuvraAgentReady", "AgentRunning", "Agent is running",
      {"SecretPackageProcessingError", "SecretStoreAccessError"}, {package_err, store_err});
}

NuvraCondition updateNuvraAgentInstanceReady(std::optional<NuvraCondition> current,
                                             std::string_view current_hash,
                                             std::string_view saved_hash,
                                             const std::optional<Error>& file_status_err,
                                             const std::optional<Error>& hash_file_err,
                                             const std::optional<Error>& validation_err) {
  std::optional<Error> mismatch;
  if (current_hash != saved_hash) {
    mismatch = Errorf(
        "Agent hash %q is different from the hash saved in <var_lib_dir>/nuvra: %q; this may be "
        "caused by an incomplete or broken agent installation, try reinstalling",
        current_hash, saved_hash);
  }
  return updateConditionBasedOnErrors(
      std::move(current), "NuvraAgentInstanceReady", "AgentRunning", "Agent is running",
      {"AgentHashError", "AgentHashError", "AgentHashError", "ValidationError"},
      {file_status_err, hash_file_err, mismatch, validation_err});
}

NuvraCondition updateNuvraAgentContainerEngineReady(std::optional<NuvraCondition> current,
                                                    bool restarted,
                                                    const std::optional<Error>& restart_err,
                                                    const std::optional<Error>& auth_err) {
  return updateConditionBasedOnRestartAndErrors(
      std::move(current), "NuvraAgentContainerEngineReady", "DockerRunning", "Docker is running",
      "DockerStarted", "Docker repeated restart", "DockerStarted", "Docker started successfuly",
      restarted, {"DockerStartError", "DockerAuthError"}, {restart_err, auth_err});
}

NuvraCondition updateNuvraAgentKubeletReady(std::optional<NuvraCondition> current, bool restarted,
                                            const std::optional<Error>& restart_err) {
  return updateConditionBasedOnRestartAndErrors(
      std::move(current), "NuvraAgentKubeletReady", "KubeletRunning", "Kubelet is running",
      "KubeletStarted", "Kubelet repeated restart", "KubeletStarted", "Kubelet started successfuly",
      restarted, {"KubeletStartError"}, {restart_err});
}

NuvraCondition updateNuvraAgentKubernetesReady(std::optional<NuvraCondition> current,
                                               const std::optional<Error>& pods_err) {
  return updateConditionBasedOnErrors(std::move(current), "NuvraAgentKubernetesReady",
                                      "KubernetesRunning", "Kubernetes is running",
                                      {"KubernetesStartError"}, {pods_err});
}

NuvraCondition updateNuvraAgentOptionalPackagesInstalled(std::optional<NuvraCondition> current,
                                                         bool all_installed,
                                                         std::string_view missing_packages) {
  return updateConditionBasedOnBoolean(std::move(current), all_installed,
                                       "NuvraAgentOptionalPackagesInstalled", "AllInstalled",
                                       "All optional packages installed", missing_packages,
                                       "Some of optional packages were not installed");
}

NuvraCondition updateNuvraSeederInstanceReady(std::optional<NuvraCondition> current,
                                              const std::optional<Error>& first_err,
                                              const std::optional<Error>& second_err) {
  return updateConditionBasedOnErrors(std::move(current), "NuvraSeederInstanceReady",
                                      "SeederRunning", "Seeder is running",
                                      {"SeederInstanceSetupError"}, {first_err, second_err});
}

NuvraCondition updateNuvraSeederSecretStoreReady(std::optional<NuvraCondition> current,
                                                 const std::optional<Error>& server_err,
                                                 const std::optional<Error>& access_err) {
  return updateConditionBasedOnErrors(std::move(current), "NuvraSeederSecretStoreReady",
                                      "SecretStoreOk", "Secret store is running and accessible",
                                      {"SecretStoreServerError", "SecretStoreAccessError"},
                                      {server_err, access_err});
}

NuvraCondition updateNuvraSeederAgentReady(std::optional<NuvraCondition> current, bool restarted,
                                           const std::optional<Error>& check_err,
                                           const std::optional<Error>& setup_err,
                                           const std::optional<Error>& restart_err) {
  return updateConditionBasedOnRestartAndErrors(
      std::move(current), "NuvraSeederAgentReady", "NuvraAgentRunning", "Nuvra agent is running",
      "NuvraAgentStarted", "Nuvra agent repeated restart", "NuvraAgentStarted",
      "Nuvra agent started successfuly", restarted,
      {"NuvraAgentCheckError", "NuvraAgentSetupError", "NuvraAgentRestartError"},
      {check_err, setup_err, restart_err});
}

void UpdateNuvraAgentReady(const std::optional<Error>& package_err,
                           const std::optional<Error>& store_err) {
  Store(updateNuvraAgentReady(conditionRegistry().Get("NuvraAgentReady"), package_err, store_err));
}

void UpdateNuvraAgentInstanceReady(std::string_view current_hash, std::string_view saved_hash,
                                   const std::optional<Error>& file_status_err,
                                   const std::optional<Error>& hash_file_err,
                                   const std::optional<Error>& validation_err) {
  Store(updateNuvraAgentInstanceReady(conditionRegistry().Get("NuvraAgentInstanceReady"),
                                      current_hash, saved_hash, file_status_err, hash_file_err,
                                      validation_err));
}

void UpdateNuvraAgentContainerEngineReady(bool restarted, const std::optional<Error>& restart_err,
                                          const std::optional<Error>& auth_err) {
  Store(updateNuvraAgentContainerEngineReady(
      conditionRegistry().Get("NuvraAgentContainerEngineReady"), restarted, restart_err, auth_err));
}

void UpdateNuvraAgentKubeletReady(bool restarted, const std::optional<Error>& restart_err) {
  Store(updateNuvraAgentKubeletReady(conditionRegistry().Get("NuvraAgentKubeletReady"), restarted,
                                     restart_err));
}

void UpdateNuvraAgentKubernetesReady(const std::optional<Error>& pods_err) {
  Store(updateNuvraAgentKubernetesReady(conditionRegistry().Get("NuvraAgentKubernetesReady"),
                                        pods_err));
}

void UpdateNuvraAgentOptionalPackagesInstalled(bool all_installed,
                                               std::string_view missing_packages) {
  Store(updateNuvraAgentOptionalPackagesInstalled(
      conditionRegistry().Get("NuvraAgentOptionalPackagesInstalled"), all_installed,
      missing_packages));
}

void UpdateNuvraSeederInstanceReady(const std::optional<Error>& first_err,
                                    const std::optional<Error>& second_err) {
  Store(updateNuvraSeederInstanceReady(conditionRegistry().Get("NuvraSeederInstanceReady"),
                                       first_err, second_err));
}

void UpdateNuvraSeederSecretStoreReady(const std::optional<Error>& server_err,
                                       const std::optional<Error>& access_err) {
  Store(updateNuvraSeederSecretStoreReady(conditionRegistry().Get("NuvraSeederSecretStoreReady"),
                                          server_err, access_err));
}

void UpdateNuvraSeederAgentReady(bool restarted, const std::optional<Error>& check_err,
                                 const std::optional<Error>& setup_err,
                                 const std::optional<Error>& restart_err) {
  Store(updateNuvraSeederAgentReady(conditionRegistry().Get("NuvraSeederAgentReady"), restarted,
                                    check_err, setup_err, restart_err));
}

}  // namespace nuvra::conditions
