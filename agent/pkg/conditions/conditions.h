#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/communication/condition.h"

namespace nuvra::conditions {

using communication::NuvraCondition;
using communication::Time;

inline constexpr std::string_view kStatusTrue = "True";
inline constexpr std::string_view kStatusFalse = "False";
inline constexpr std::string_view kStatusUnknown = "Unknown";

// The latest condition of every type that this process has computed. A
// type enters at its first update and is never removed, so a check that has
// not run yet is simply absent: a restarted process cannot report it "True".
class ConditionRegistry {
 public:
  // clock: what the exported updates read the time from; it must outlive
  // the registry.
  explicit ConditionRegistry(const Clock& clock = SystemClock()) : clock_(clock) {}

  const Clock& clock() const { return clock_; }
  std::optional<NuvraCondition> Get(std::string_view type) const;
  void Set(NuvraCondition condition);
  // Copies of every condition, sorted by type.
  std::vector<NuvraCondition> Snapshot() const;

 private:
  // The loops update and report on their main thread; the lock only keeps
  // a stray reader on another thread from seeing a half-written record.
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, NuvraCondition, std::less<>> conditions_;  // guarded by mu_
};

// The process-wide registry, empty at start.
ConditionRegistry& conditionRegistry();

// The exported updates, one per condition type: each applies its type's
// rule to the cycle's flags and errors and stores the result.
void UpdateNuvraAgentReady(const std::optional<Error>& packageErr,
                           const std::optional<Error>& storeErr,
                           ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraAgentInstanceReady(std::string_view currentHash, std::string_view savedHash,
                                   const std::optional<Error>& fileStatusErr,
                                   const std::optional<Error>& hashFileErr,
                                   const std::optional<Error>& validationErr,
                                   ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraAgentContainerEngineReady(bool restarted, const std::optional<Error>& restartErr,
                                          const std::optional<Error>& authErr,
                                          ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraAgentKubeletReady(bool restarted, const std::optional<Error>& restartErr,
                                  ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraAgentKubernetesReady(const std::optional<Error>& podsErr,
                                     ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraAgentOptionalPackagesInstalled(bool allInstalled, std::string_view missingPackages,
                                               ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraSeederInstanceReady(const std::optional<Error>& firstErr,
                                    const std::optional<Error>& secondErr,
                                    ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraSeederSecretStoreReady(const std::optional<Error>& serverErr,
                                       const std::optional<Error>& accessErr,
                                       ConditionRegistry& registry = conditionRegistry());
void UpdateNuvraSeederAgentReady(bool restarted, const std::optional<Error>& checkErr,
                                 const std::optional<Error>& setupErr,
                                 const std::optional<Error>& restartErr,
                                 ConditionRegistry& registry = conditionRegistry());

// The same updates without the registry: they take the current record (or
// none) and return the new one.
NuvraCondition updateNuvraAgentReady(std::optional<NuvraCondition> current,
                                     const std::optional<Error>& packageErr,
                                     const std::optional<Error>& storeErr,
                                     const Clock& clock = SystemClock());
NuvraCondition updateNuvraAgentInstanceReady(
    std::optional<NuvraCondition> current, std::string_view currentHash, std::string_view savedHash,
    const std::optional<Error>& fileStatusErr, const std::optional<Error>& hashFileErr,
    const std::optional<Error>& validationErr, const Clock& clock = SystemClock());
NuvraCondition updateNuvraAgentContainerEngineReady(std::optional<NuvraCondition> current,
                                                    bool restarted,
                                                    const std::optional<Error>& restartErr,
                                                    const std::optional<Error>& authErr,
                                                    const Clock& clock = SystemClock());
NuvraCondition updateNuvraAgentKubeletReady(std::optional<NuvraCondition> current, bool restarted,
                                            const std::optional<Error>& restartErr,
                                            const Clock& clock = SystemClock());
NuvraCondition updateNuvraAgentKubernetesReady(std::optional<NuvraCondition> current,
                                               const std::optional<Error>& podsErr,
                                               const Clock& clock = SystemClock());
NuvraCondition updateNuvraAgentOptionalPackagesInstalled(std::optional<NuvraCondition> current,
                                                         bool allInstalled,
                                                         std::string_view missingPackages,
                                                         const Clock& clock = SystemClock());
NuvraCondition updateNuvraSeederInstanceReady(std::optional<NuvraCondition> current,
                                              const std::optional<Error>& firstErr,
                                              const std::optional<Error>& secondErr,
                                              const Clock& clock = SystemClock());
NuvraCondition updateNuvraSeederSecretStoreReady(std::optional<NuvraCondition> current,
                                                 const std::optional<Error>& serverErr,
                                                 const std::optional<Error>& accessErr,
                                                 const Clock& clock = SystemClock());
NuvraCondition updateNuvraSeederAgentReady(std::optional<NuvraCondition> current, bool restarted,
                                           const std::optional<Error>& checkErr,
                                           const std::optional<Error>& setupErr,
                                           const std::optional<Error>& restartErr,
                                           const Clock& clock = SystemClock());

// The three rules. Each takes the time once, makes a record when given
// none, sets the heartbeat, and moves the transition time only when the
// status text changes.
NuvraCondition updateConditionBasedOnErrors(std::optional<NuvraCondition> current,
                                            std::string_view type, std::string_view okReason,
                                            std::string_view okMessage,
                                            const std::vector<std::string>& reasons,
                                            const std::vector<std::optional<Error>>& errors,
                                            const Clock& clock = SystemClock());
NuvraCondition updateConditionBasedOnBoolean(std::optional<NuvraCondition> current, bool flag,
                                             std::string_view type, std::string_view trueReason,
                                             std::string_view trueMessage,
                                             std::string_view falseReason,
                                             std::string_view falseMessage,
                                             const Clock& clock = SystemClock());
NuvraCondition updateConditionBasedOnRestartAndErrors(
    std::optional<NuvraCondition> current, std::string_view type, std::string_view okReason,
    std::string_view okMessage, std::string_view repeatedRestartReason,
    std::string_view repeatedRestartMessage, std::string_view startedReason,
    std::string_view startedMessage, bool restarted, const std::vector<std::string>& reasons,
    const std::vector<std::optional<Error>>& errors, const Clock& clock = SystemClock());

}  // namespace nuvra::conditions
