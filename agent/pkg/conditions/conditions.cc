/*
 * Turns the results of agent and seeder steps into condition records and keeps the latest record
 * of each type in a registry guarded by a mutex. Three general rules, based on errors, on a
 * boolean, or on restarts and errors, choose status, reason and message; all go through Update,
 * which handles the time stamps. The lower-case update functions bind a rule to one condition type
 * and its texts, and work only on their arguments. Their upper-case counterparts fetch the
 * previous record from the registry, pass it on with the registry's clock, and store the result.
 * The previous record matters because its status decides the transition time and, in the restart
 * rule, the new status.
 */
#include "agent/pkg/conditions/conditions.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "common/pkg/util/errors.h"

namespace nuvra::conditions {
namespace {

// Folds the errors in list order through util::AppendErrors, starting from no error. The rules
// take an empty result as success, so an empty list counts as success too.
std::optional<Error> Join(const std::vector<std::optional<Error>>& errors) {
  std::optional<Error> joined;
  for (const auto& e : errors) joined = util::AppendErrors(joined, e);
  return joined;
}

// The reason at the position of the first error; a shorter list lends its
// last reason to every later position, and an empty list gives none.
std::string FailureReason(const std::vector<std::string>& reasons,
                          const std::vector<std::optional<Error>>& errors) {
  // This check must stay ahead of the last line: with no reasons, size() - 1 would wrap around to
  // a huge index.
  if (reasons.empty()) return "";
  // Without any error, first would end at errors.size(); the rules call this only after Join has
  // found one.
  size_t first = 0;
  while (first < errors.size() && !errors[first]) ++first;
  // Example: with the single reason "SeederInstanceSetupError" and only the second of two errors
  // set, first is 1 and min(1, 0) picks index 0.
  return reasons[std::min(first, reasons.size() - 1)];
}

// Steps shared by the three rules: one reading of the clock, a new record
// when there is none, the heartbeat, and the transition time when the
// status text changes. apply sets status, reason and message.
template <class F>
NuvraCondition Update(std::optional<NuvraCondition> current, std::string_view type,
                      std::string_view initialStatus, F apply, const Clock& clock) {
  // One reading serves all the stamps, so a status change gives exactly equal heartbeat and
  // transition times. The cast brings the clock's value to the resolution that Time stores.
  const Time now = std::chrono::time_point_cast<Time::duration>(clock.Now());
  NuvraCondition c;
  if (current) {
    // An existing record keeps its own Type and Status; type and initialStatus count only for a
    // new one.
    c = std::move(*current);
  } else {
    c.Type = std::string(type);
    c.Status = std::string(initialStatus);
    c.LastHeartbeatTime = now;
    // Gives a new record a valid transition time even if apply were to leave the initial status in
    // place.
    c.LastTransitionTime = now;
  }
  c.LastHeartbeatTime = now;
  // This must be a copy, because apply overwrites c.Status while the restart rule and the
  // comparison below still need the old value.
  const std::string before = c.Status;
  apply(c, before);
  // A new reason or message alone does not count as a transition: going from False with
  // "DockerStartError" to False with "DockerAuthError" moves only the heartbeat.
  if (c.Status != before) c.LastTransitionTime = now;
  return c;
}

}  // namespace

// Hands out a copy made under the lock, so changes to it reach the registry only through Set. A
// type that was never set gives nullopt, which Update takes as a request for a new record.
std::optional<NuvraCondition> ConditionRegistry::Get(std::string_view type) const {
  std::lock_guard lock(mu_);
  auto it = conditions_.find(type);
  if (it == conditions_.end()) return std::nullopt;
  return it->second;
}

void ConditionRegistry::Set(NuvraCondition condition) {
  std::lock_guard lock(mu_);
  // The key is copied out first because the condition itself is moved into the map in the next
  // call. An older record of the same type is replaced as a whole.
  std::string type = condition.Type;
  conditions_.insert_or_assign(std::move(type), std::move(condition));
}

// Copies all records under one lock, so the list shows the registry at a single moment and stays
// valid while others call Set.
std::vector<NuvraCondition> ConditionRegistry::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<NuvraCondition> out;
  out.reserve(conditions_.size());
  for (const auto& [_, c] : conditions_) out.push_back(c);
  return out;
}

// The registry is built at the first call, which C++ makes safe against concurrent first calls,
// and every caller gets the same object.
ConditionRegistry& conditionRegistry() {
  static ConditionRegistry registry;
  return registry;
}

// Error rule: one error is enough for False, otherwise the status is True. The order of errors
// matters, since reasons are matched to them by position.
NuvraCondition updateConditionBasedOnErrors(std::optional<NuvraCondition> current,
                                            std::string_view type, std::string_view okReason,
                                            std::string_view okMessage,
                                            const std::vector<std::string>& reasons,
                                            const std::vector<std::optional<Error>>& errors,
                                            const Clock& clock) {
  return Update(
      std::move(current), type, kStatusUnknown,
      [&](NuvraCondition& c, const std::string&) {
        if (auto joined = Join(errors)) {
          c.Status = kStatusFalse;
          // Reason names only the first error, while the message below carries the joined text of
          // all of them.
          c.Reason = FailureReason(reasons, errors);
          c.Message = joined->text();
        } else {
          c.Status = kStatusTrue;
          c.Reason = okReason;
          c.Message = okMessage;
        }
      },
      clock);
}

// Boolean rule: flag alone decides, and the previous status matters only for the transition time.
NuvraCondition updateConditionBasedOnBoolean(std::optional<NuvraCondition> current, bool flag,
                                             std::string_view type, std::string_view trueReason,
                                             std::string_view trueMessage,
                                             std::string_view falseReason,
                                             std::string_view falseMessage, const Clock& clock) {
  return Update(
      std::move(current), type, kStatusUnknown,
      [&](NuvraCondition& c, const std::string&) {
        c.Status = flag ? kStatusTrue : kStatusFalse;
        c.Reason = flag ? trueReason : falseReason;
        c.Message = flag ? trueMessage : falseMessage;
      },
      clock);
}

// Restart rule, checked in the order errors, repeated restart, first restart, running. Example
// without errors: a new record has status "", so a restart gives Unknown; a second restart in the
// next call finds Unknown and gives False; a call without a restart then gives True.
NuvraCondition updateConditionBasedOnRestartAndErrors(
    std::optional<NuvraCondition> current, std::string_view type, std::string_view okReason,
    std::string_view okMessage, std::string_view repeatedRestartReason,
    std::string_view repeatedRestartMessage, std::string_view startedReason,
    std::string_view startedMessage, bool restarted, const std::vector<std::string>& reasons,
    const std::vector<std::optional<Error>>& errors, const Clock& clock) {
  // A new record starts with no status, so the first restart a process
  // reports reads as a start, not as a repeated restart.
  return Update(
      std::move(current), type, "",
      [&](NuvraCondition& c, const std::string& before) {
        // Errors outrank the restart flag. They also leave False behind, so a successful restart
        // in the following call is reported as a repeated one.
        if (auto joined = Join(errors)) {
          c.Status = kStatusFalse;
          c.Reason = FailureReason(reasons, errors);
          c.Message = joined->text();
        } else if (restarted && (before == kStatusUnknown || before == kStatusFalse)) {
          // False is kept here, so an unbroken series of restarts stays False until a call comes
          // without one.
          c.Status = kStatusFalse;
          c.Reason = repeatedRestartReason;
          c.Message = repeatedRestartMessage;
        } else if (restarted) {
          // Reached from True or from a new record. Unknown marks a start that is not yet
          // confirmed, and the next call settles it either way.
          c.Status = kStatusUnknown;
          c.Reason = startedReason;
          c.Message = startedMessage;
        } else {
          // One call with neither restart nor error is enough to get here, whatever the status was
          // before.
          c.Status = kStatusTrue;
          c.Reason = okReason;
          c.Message = okMessage;
        }
      },
      clock);
}

// The two lists pair up by position. If both errors are set, the reason is
// "SecretPackageProcessingError" and the message holds both texts.
NuvraCondition updateNuvraAgentReady(std::optional<NuvraCondition> current,
                                     const std::optional<Error>& packageErr,
                                     const std::optional<Error>& storeErr, const Clock& clock) {
  return updateConditionBasedOnErrors(
      std::move(current), "NuvraAgentReady", "AgentRunning", "Agent is running",
      {"SecretPackageProcessingError", "SecretStoreAccessError"}, {packageErr, storeErr}, clock);
}

NuvraCondition updateNuvraAgentInstanceReady(
    std::optional<NuvraCondition> current, std::string_view currentHash, std::string_view savedHash,
    const std::optional<Error>& fileStatusErr, const std::optional<Error>& hashFileErr,
    const std::optional<Error>& validationErr, const Clock& clock) {
  std::optional<Error> mismatch;
  // A difference between the hashes becomes an error of its own, so it passes through the same
  // rule as the errors handed in. Two empty hashes are equal and raise nothing.
  if (currentHash != savedHash) {
    mismatch = Errorf(
        "Agent hash %q is different from the hash saved in <var_lib_dir>/nuvra: %q; this may be "
        "caused by an incomplete or broken agent installation, try reinstalling",
        currentHash, savedHash);
  }
  // The first three positions share one reason, so "ValidationError" appears only when the file
  // status, the hash file and the comparison are all free of errors. The repeats keep the fourth
  // reason aligned with validationErr.
  return updateConditionBasedOnErrors(
      std::move(current), "NuvraAgentInstanceReady", "AgentRunning", "Agent is running",
      {"AgentHashError", "AgentHashError", "AgentHashError", "ValidationError"},
      {fileStatusErr, hashFileErr, mismatch, validationErr}, clock);
}

// A first and a repeated restart share the reason "DockerStarted"; only status and message tell
// them apart. With both errors set, the start error gives the reason.
NuvraCondition updateNuvraAgentContainerEngineReady(std::optional<NuvraCondition> current,
                                                    bool restarted,
                                                    const std::optional<Error>& restartErr,
                                                    const std::optional<Error>& authErr,
                                                    const Clock& clock) {
  return updateConditionBasedOnRestartAndErrors(
      std::move(current), "NuvraAgentContainerEngineReady", "DockerRunning", "Docker is running",
      "DockerStarted", "Docker repeated restart", "DockerStarted", "Docker started successfuly",
      restarted, {"DockerStartError", "DockerAuthError"}, {restartErr, authErr}, clock);
}

// Example: after a True record, restarted gives Unknown with "Kubelet started successfuly", and
// restarted again gives False with "Kubelet repeated restart". An error in restartErr overrides
// both.
NuvraCondition updateNuvraAgentKubeletReady(std::optional<NuvraCondition> current, bool restarted,
                                            const std::optional<Error>& restartErr,
                                            const Clock& clock) {
  return updateConditionBasedOnRestartAndErrors(
      std::move(current), "NuvraAgentKubeletReady", "KubeletRunning", "Kubelet is running",
      "KubeletStarted", "Kubelet repeated restart", "KubeletStarted", "Kubelet started successfuly",
      restarted, {"KubeletStartError"}, {restartErr}, clock);
}

NuvraCondition updateNuvraAgentKubernetesReady(std::optional<NuvraCondition> current,
                                               const std::optional<Error>& podsErr,
                                               const Clock& clock) {
  return updateConditionBasedOnErrors(std::move(current), "NuvraAgentKubernetesReady",
                                      "KubernetesRunning", "Kubernetes is running",
                                      {"KubernetesStartError"}, {podsErr}, clock);
}

// missingPackages becomes the Reason, not the Message, and is ignored when allInstalled is true.
NuvraCondition updateNuvraAgentOptionalPackagesInstalled(std::optional<NuvraCondition> current,
                                                         bool allInstalled,
                                                         std::string_view missingPackages,
                                                         const Clock& clock) {
  return updateConditionBasedOnBoolean(std::move(current), allInstalled,
                                       "NuvraAgentOptionalPackagesInstalled", "AllInstalled",
                                       "All optional packages installed", missingPackages,
                                       "Some of optional packages were not installed", clock);
}

// One reason covers both errors, so only the message shows which of them occurred.
NuvraCondition updateNuvraSeederInstanceReady(std::optional<NuvraCondition> current,
                                              const std::optional<Error>& firstErr,
                                              const std::optional<Error>& secondErr,
                                              const Clock& clock) {
  return updateConditionBasedOnErrors(std::move(current), "NuvraSeederInstanceReady",
                                      "SeederRunning", "Seeder is running",
                                      {"SeederInstanceSetupError"}, {firstErr, secondErr}, clock);
}

// The server error stands first, so it gives the reason when access fails as well.
NuvraCondition updateNuvraSeederSecretStoreReady(std::optional<NuvraCondition> current,
                                                 const std::optional<Error>& serverErr,
                                                 const std::optional<Error>& accessErr,
                                                 const Clock& clock) {
  return updateConditionBasedOnErrors(std::move(current), "NuvraSeederSecretStoreReady",
                                      "SecretStoreOk", "Secret store is running and accessible",
                                      {"SecretStoreServerError", "SecretStoreAccessError"},
                                      {serverErr, accessErr}, clock);
}

// The errors are listed as check, setup, restart, and the earliest one set gives the reason. If
// check and restart both fail, that is "NuvraAgentCheckError", with both texts in the message.
NuvraCondition updateNuvraSeederAgentReady(std::optional<NuvraCondition> current, bool restarted,
                                           const std::optional<Error>& checkErr,
                                           const std::optional<Error>& setupErr,
                                           const std::optional<Error>& restartErr,
                                           const Clock& clock) {
  return updateConditionBasedOnRestartAndErrors(
      std::move(current), "NuvraSeederAgentReady", "NuvraAgentRunning", "Nuvra agent is running",
      "NuvraAgentStarted", "Nuvra agent repeated restart", "NuvraAgentStarted",
      "Nuvra agent started successfuly", restarted,
      {"NuvraAgentCheckError", "NuvraAgentSetupError", "NuvraAgentRestartError"},
      {checkErr, setupErr, restartErr}, clock);
}

// The type given to Get here and below must equal the one the lower-case function writes, because
// Set files the record under its Type. With a different spelling the old record would never be
// found, and every call would start a new one.
void UpdateNuvraAgentReady(const std::optional<Error>& packageErr,
                           const std::optional<Error>& storeErr, ConditionRegistry& registry) {
  registry.Set(updateNuvraAgentReady(registry.Get("NuvraAgentReady"), packageErr, storeErr,
                                     registry.clock()));
}

void UpdateNuvraAgentInstanceReady(std::string_view currentHash, std::string_view savedHash,
                                   const std::optional<Error>& fileStatusErr,
                                   const std::optional<Error>& hashFileErr,
                                   const std::optional<Error>& validationErr,
                                   ConditionRegistry& registry) {
  registry.Set(updateNuvraAgentInstanceReady(registry.Get("NuvraAgentInstanceReady"), currentHash,
                                             savedHash, fileStatusErr, hashFileErr, validationErr,
                                             registry.clock()));
}

// The stored record is what makes a repeated restart visible: the status left by the previous call
// comes back in through Get.
void UpdateNuvraAgentContainerEngineReady(bool restarted, const std::optional<Error>& restartErr,
                                          const std::optional<Error>& authErr,
                                          ConditionRegistry& registry) {
  registry.Set(updateNuvraAgentContainerEngineReady(registry.Get("NuvraAgentContainerEngineReady"),
                                                    restarted, restartErr, authErr,
                                                    registry.clock()));
}

void UpdateNuvraAgentKubeletReady(bool restarted, const std::optional<Error>& restartErr,
                                  ConditionRegistry& registry) {
  registry.Set(updateNuvraAgentKubeletReady(registry.Get("NuvraAgentKubeletReady"), restarted,
                                            restartErr, registry.clock()));
}

// Each call refreshes the heartbeat even when the result is unchanged, so the record also shows
// when the pods were last reported on.
void UpdateNuvraAgentKubernetesReady(const std::optional<Error>& podsErr,
                                     ConditionRegistry& registry) {
  registry.Set(updateNuvraAgentKubernetesReady(registry.Get("NuvraAgentKubernetesReady"), podsErr,
                                               registry.clock()));
}

void UpdateNuvraAgentOptionalPackagesInstalled(bool allInstalled, std::string_view missingPackages,
                                               ConditionRegistry& registry) {
  registry.Set(
      updateNuvraAgentOptionalPackagesInstalled(registry.Get("NuvraAgentOptionalPackagesInstalled"),
                                                allInstalled, missingPackages, registry.clock()));
}

void UpdateNuvraSeederInstanceReady(const std::optional<Error>& firstErr,
                                    const std::optional<Error>& secondErr,
                                    ConditionRegistry& registry) {
  registry.Set(updateNuvraSeederInstanceReady(registry.Get("NuvraSeederInstanceReady"), firstErr,
                                              secondErr, registry.clock()));
}

void UpdateNuvraSeederSecretStoreReady(const std::optional<Error>& serverErr,
                                       const std::optional<Error>& accessErr,
                                       ConditionRegistry& registry) {
  registry.Set(updateNuvraSeederSecretStoreReady(registry.Get("NuvraSeederSecretStoreReady"),
                                                 serverErr, accessErr, registry.clock()));
}

// Call this once per round, also when nothing was restarted: only a call with restarted false and
// no errors moves the record to True.
void UpdateNuvraSeederAgentReady(bool restarted, const std::optional<Error>& checkErr,
                                 const std::optional<Error>& setupErr,
                                 const std::optional<Error>& restartErr,
                                 ConditionRegistry& registry) {
  registry.Set(updateNuvraSeederAgentReady(registry.Get("NuvraSeederAgentReady"), restarted,
                                           checkErr, setupErr, restartErr, registry.clock()));
}

}  // namespace nuvra::conditions
