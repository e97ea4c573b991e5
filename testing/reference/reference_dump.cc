// Prints, as JSON, what the operator's references are generated from:
//
//   reference_dump conditions   every condition type with the status, reason
//                               and message each of its inputs gives
//   reference_dump metrics      every collector of the process-wide registry
//
// The condition texts come from running the update operations themselves,
// so the reference shows what a node reports, not what someone wrote down.

#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/conditions/conditions.h"
#include "agent/pkg/metrics/collectors.h"
#include "platform/prometheus/registry.h"

namespace nuvra {
namespace {

using conditions::NuvraCondition;
using Err = std::optional<Error>;
using json = nlohmann::json;

// What stands for an input's error in the dumped messages: the condition's
// message is that error's text.
constexpr const char* kErrorText = "<error>";

json Outcome(const NuvraCondition& c) {
  return {{"status", c.Status}, {"reason", c.Reason}, {"message", c.Message}};
}

// A condition computed from errors: update(errors) for no error at all and
// for an error in each position alone.
struct ErrorsRule {
  std::vector<std::string> inputs;
  std::function<NuvraCondition(const std::vector<Err>&)> update;
};

json DumpErrors(const ErrorsRule& rule) {
  json out;
  out["rule"] = "errors";
  out["ok"] = Outcome(rule.update(std::vector<Err>(rule.inputs.size())));
  out["failures"] = json::array();
  for (size_t i = 0; i < rule.inputs.size(); ++i) {
    std::vector<Err> errs(rule.inputs.size());
    errs[i] = Error(kErrorText);
    json f = Outcome(rule.update(errs));
    f["input"] = rule.inputs[i];
    out["failures"].push_back(std::move(f));
  }
  return out;
}

// A condition computed from a restart and errors: the same, plus a first
// restart and a second one in a row.
struct RestartRule {
  std::vector<std::string> inputs;
  std::function<NuvraCondition(std::optional<NuvraCondition>, bool, const std::vector<Err>&)>
      update;
};

json DumpRestart(const RestartRule& rule) {
  const std::vector<Err> none(rule.inputs.size());
  json out = DumpErrors({rule.inputs, [&](const std::vector<Err>& errs) {
                           return rule.update(std::nullopt, false, errs);
                         }});
  out["rule"] = "restart";
  const NuvraCondition started = rule.update(std::nullopt, true, none);
  out["started"] = Outcome(started);
  out["repeated"] = Outcome(rule.update(started, true, none));
  return out;
}

json Conditions() {
  using namespace conditions;
  json out = json::object();
  out["NuvraAgentReady"] = DumpErrors(
      {{"the master secret packages could not be processed",
        "the secret store could not be written"},
       [](const std::vector<Err>& e) { return updateNuvraAgentReady(std::nullopt, e[0], e[1]); }});
  {
    // The hash mismatch is an input of its own: two differing hashes.
    json c = DumpErrors({{"the executable or the configuration file cannot be read",
                          "the setup hash file cannot be read", "", "the host name is not valid"},
                         [](const std::vector<Err>& e) {
                           return updateNuvraAgentInstanceReady(std::nullopt, "<hash>", "<hash>",
                                                                e[0], e[1], e[3]);
                         }});
    json mismatch = Outcome(updateNuvraAgentInstanceReady(
        std::nullopt, "<current hash>", "<saved hash>", std::nullopt, std::nullopt, std::nullopt));
    mismatch["input"] = "the running executable and configuration differ from what setup hashed";
    c["failures"][2] = std::move(mismatch);
    out["NuvraAgentInstanceReady"] = std::move(c);
  }
  out["NuvraAgentContainerEngineReady"] = DumpRestart(
      {{"the container runtime could not be restarted",
        "the image registries could not be logged in to"},
       [](std::optional<NuvraCondition> c, bool restarted, const std::vector<Err>& e) {
         return updateNuvraAgentContainerEngineReady(std::move(c), restarted, e[0], e[1]);
       }});
  out["NuvraAgentKubeletReady"] =
      DumpRestart({{"the kubelet could not be restarted"},
                   [](std::optional<NuvraCondition> c, bool restarted, const std::vector<Err>& e) {
                     return updateNuvraAgentKubeletReady(std::move(c), restarted, e[0]);
                   }});
  out["NuvraAgentKubernetesReady"] =
      DumpErrors({{"a kube-system pod of this node is not ready"}, [](const std::vector<Err>& e) {
                    return updateNuvraAgentKubernetesReady(std::nullopt, e[0]);
                  }});
  {
    json c;
    c["rule"] = "flag";
    c["ok"] = Outcome(updateNuvraAgentOptionalPackagesInstalled(std::nullopt, true, ""));
    json f = Outcome(
        updateNuvraAgentOptionalPackagesInstalled(std::nullopt, false, "<missing packages>"));
    f["input"] = "optional packages are missing";
    c["failures"] = json::array({std::move(f)});
    out["NuvraAgentOptionalPackagesInstalled"] = std::move(c);
  }
  out["NuvraSeederInstanceReady"] = DumpErrors(
      {{"the instance's persistence could not be prepared",
        "the instance or its node identifier could not be prepared, or (before the first cycle) "
        "the configuration, the store or the seeder's own executable could not be read"},
       [](const std::vector<Err>& e) {
         return updateNuvraSeederInstanceReady(std::nullopt, e[0], e[1]);
       }});
  out["NuvraSeederSecretStoreReady"] =
      DumpErrors({{"the masters' secret-store server failed", "the secret store cannot be read"},
                  [](const std::vector<Err>& e) {
                    return updateNuvraSeederSecretStoreReady(std::nullopt, e[0], e[1]);
                  }});
  out["NuvraSeederAgentReady"] =
      DumpRestart({{"the manifest, the installed agent or its service could not be checked",
                    "the agent's update could not be prepared or its setup failed",
                    "the agent's service could not be started"},
                   [](std::optional<NuvraCondition> c, bool restarted, const std::vector<Err>& e) {
                     return updateNuvraSeederAgentReady(std::move(c), restarted, e[0], e[1], e[2]);
                   }});
  return out;
}

json Metrics() {
  // Reading one collector links the collectors in, and they register
  // themselves when the process starts.
  (void)metrics::AgentStartTimeSeconds();
  json out = json::array();
  for (const prometheus::Desc& d : prometheus::DefaultRegistry().Describe()) {
    out.push_back({{"name", d.name},
                   {"type", std::string(prometheus::TypeName(d.type))},
                   {"help", d.help},
                   {"labels", d.label_names}});
  }
  return out;
}

}  // namespace
}  // namespace nuvra

int main(int argc, char** argv) {
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "conditions") {
    std::cout << nuvra::Conditions().dump(2) << "\n";
  } else if (what == "metrics") {
    std::cout << nuvra::Metrics().dump(2) << "\n";
  } else {
    std::cerr << "usage: reference_dump conditions|metrics\n";
    return 2;
  }
  return 0;
}
