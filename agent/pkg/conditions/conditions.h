#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::optional<NuvraCondition> Get(std::string_view type) const;
  void Set(NuvraCondition condition);
  // Copies of every condition, sorted by type.
  std::vector<NuvraCondition> Snapshot() const;

 private:
  // The loops update and report on their main thread; the lock only keeps
  // a stray reader on another thread from seeing a half-written record.
  mutable std::mutex mu_;
  std::map<std::string, NuvraCondition, std::less<>> conditions_;  // guarded by mu_
};

// The process-wide registry, empty at start.
ConditionRegistry& conditionRegistry();

// The wall clock that every update reads. Tests replace it; the previous
// clock is returned so that it can be put back.
using Clock = std::function<Time()>;
Clock SetClock(Clock clock);

// The exported updates, one per condition type: each applies its type's
// rule to the cycle's flags and errors and stores the result.
void UpdateNuvraAgentReady(const std::optional<Error>& package_err,
                           const std::optional<Error>& store_err);
void UpdateNuvraAgentInstanceReady(std::string_view current_hash, std::string_view saved_hash,
                                   const std::optional<Error>& file_status_err,
                                   const std::optional<Error>& hash_file_err,
                                   const std::optional<Error>& validation_err);
void UpdateNuvraAgentContainerEngineReady(bool restarted, const std::optional<Error>& restart_err,
                                          const std::optional<Error>& auth_err);
void UpdateNuvraAgentKubeletReady(bool restarted, const std::optional<Error>& restart_err);
void UpdateNuvraAgentKubernetesReady(const std::optional<Error>& pods_err);
void UpdateNuvraAgentOptionalPackagesInstalled(bool all_installed,
                                               std::string_view missing_packages);
void UpdateNuvraSeederInstanceReady(const std::optional<Error>& first_err,
                                    const std::optional<Error>& second_err);
void UpdateNuvraSeederSecretStoreReady(const std::optional<Error>& server_err,
                                       const std::optional<Error>& access_err);
void UpdateNuvraSeederAgentReady(bool restarted, const std::optional<Error>& check_err,
                                 const std::optional<Error>& setup_err,
                                 const std::optional<Error>& restart_err);

// The same updates without the registry: they take the current record (or
// none) and return the new one.
NuvraCondition updateNuvraAgentReady(std::optional<NuvraCondition> current,
                                     const std::optional<Error>& package_err,
                                     const std::optional<Error>& store_err);
NuvraCondition updateNuvraAgentInstanceReady(std::optional<NuvraCondition> current,
                                             std::string_view current_hash,
                                             std::string_view saved_hash,
                                             const std::optional<Error>& file_status_err,
                                             const std::optional<Error>& hash_file_err,
                                             const std::optional<Error>& validation_err);
NuvraCondition updateNuvraAgentContainerEngineReady(std::optional<NuvraCondition> current,
                                                    bool restarted,
                                                    const std::optional<Error>& restart_err,
                                                    const std::optional<Error>& auth_err);
NuvraCondition updateNuvraAgentKubeletReady(std::optional<NuvraCondition> current, bool restarted,
                                            const std::optional<Error>& restart_err);
NuvraCondition updateNuvraAgentKubernetesReady(std::optional<NuvraCondition> current,
                                               const std::optional<Error>& pods_err);
NuvraCondition updateNuvraAgentOptionalPackagesInstalled(std::optional<NuvraCondition> current,
                                                         bool all_installed,
                                                         std::string_view missing_packages);
NuvraCondition updateNuvraSeederInstanceReady(std::optional<NuvraCondition> current,
                                              const std::optional<Error>& first_err,
                                              const std::optional<Error>& second_err);
NuvraCondition updateNuvraSeederSecretStoreReady(std::optional<NuvraCondition> current,
                                                 const std::optional<Error>& server_err,
                                                 const std::optional<Error>& access_err);
NuvraCondition updateNuvraSeederAgentReady(std::optional<NuvraCondition> current, bool restarted,
                                           const std::optional<Error>& check_err,
                                           const std::optional<Error>& setup_err,
                                           const std::optional<Error>& restart_err);

// The three rules. Each takes the time once, makes a record when given
// none, sets the heartbeat, and moves the transition time only when the
// status text changes.
NuvraCondition updateConditionBasedOnErrors(std::optional<NuvraCondition> current,
                                            std::string_view type, std::string_view ok_reason,
                                            std::string_view ok_message,
                                            const std::vector<std::string>& reasons,
                                            const std::vector<std::optional<Error>>& errors);
NuvraCondition updateConditionBasedOnBoolean(std::optional<NuvraCondition> current, bool flag,
                                             std::string_view type, std::string_view true_reason,
                                             std::string_view true_message,
                                             std::string_view false_reason,
                                             std::string_view false_message);
NuvraCondition updateConditionBasedOnRestartAndErrors(
    std::optional<NuvraCondition> current, std::string_view type, std::string_view ok_reason,
    std::string_view ok_message, std::string_view repeated_restart_reason,
    std::string_view repeated_restart_message, std::string_view started_reason,
    std::string_view started_message, bool restarted, const std::vector<std::string>& reasons,
    const std::vector<std::optional<Error>>& errors);

}  // namespace nuvra::conditions
