// The agent command with its real operations.

#include "agent/cmd/agent_wiring.h"

#include "agent/cmd/cmd.h"
#include "agent/cmd/status_report.h"

namespace nuvra::cmd {

void reportAgentConditions(config::Config& cfg, const std::string& nodeName,
                           const std::string& binarySha, communication::Time start) {
  reportConditions(&cfg, nullptr, {kAgentConditionPrefix, kAgentComponent, kAgentAnnotationKey},
                   {.nodeName = nodeName, .binarySha = binarySha, .start = start});
}

// Of the generated report only the YAML text is returned. SystemAgentNeighbours also hands this
// function to the secrets controller as its status callback, so a change of signature has to fit
// that use too.
std::string masterAgentStatus(config::Config& cfg, std::string_view nodeName,
                              std::string_view binarySha, communication::Time start) {
  return generateStatus(&cfg, {.nodeName = nodeName, .binarySha = binarySha, .start = start},
                        conditions::conditionRegistry())
      .YAML;
}

void rootCmdFunc(cli::Command& cmd, const Args&) {
  // The loop never returns, so the neighbours live as long as the agent.
  SystemAgentNeighbours neighbours(cmd);
  AgentDeps deps;
  deps.executable = processFirstArgument();
  // One object stands behind five of the dependencies, so the probe time it keeps is shared
  // whichever interface the agent calls. The pacer is a separate object that lives as long as the
  // process.
  deps.config = &neighbours;
  deps.host = &neighbours;
  deps.kubernetes = &neighbours;
  deps.controllers = &neighbours;
  deps.reporter = &neighbours;
  deps.pacer = &SystemPacer();
  Agent(std::move(deps)).run();
}

}  // namespace nuvra::cmd
