#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "agent/pkg/log/log.h"
#include "platform/cli/command.h"

namespace re2 {
class RE2;
}

namespace nuvra::config {
class Config;
}

namespace nuvra::cmd {

// The command layer's logger; every message of the commands goes through it.
extern const log::Logger logger;

// A long-running role's configuration: loaded, then read.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // Loads the role's configuration and makes it the current one.
  [[nodiscard]] virtual Status Load() = 0;
  // The current configuration (possibly partly loaded after a failure).
  virtual std::shared_ptr<config::Config> Current() = 0;
};

// The pace of a long-running role's loop between its cycles.
class LoopPacer {
 public:
  virtual ~LoopPacer() = default;
  virtual void Sleep(Duration span) = 0;
  // A whole number of milliseconds from 0 to 999.
  virtual int64_t JitterMillis() = 0;
};

// The real pace: the thread sleeps, the jitter comes from the process-wide
// random source.
LoopPacer& SystemPacer();

// Kubernetes label values: "^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$".
const re2::RE2& labelValueRegexp();
// The master status keys the emergency secret store accepts.
const re2::RE2& masterStatusKeyRegexp();

// Makes the values the commands share before any command runs, in the order
// they depend on each other (the label pattern, the logger, the master
// status key pattern); a value that needs another subsystem joins them here
// in its place. Runs once; later calls do nothing. The entry point calls it
// before it builds the command tree.
void StartCommandLayer();

// The command layer's command runner (default run function, 600 s), made by
// StartCommandLayer and shared by the commands and the agent's controllers.
const exe::Context& SharedContext();

// The first command-line argument exactly as the process was started with
// it (not looked up on the search path).
std::string processFirstArgument();

// The two command trees. Root is "nuvra" with deactivate, etcd, setup,
// uninstall, validate and version; Seeder is "seeder" with its setup and
// uninstall. Seeder is not attached: the entry point either runs it as its
// own root or adds it under Root.
struct CommandTree {
  std::unique_ptr<cli::Command> Root;
  std::unique_ptr<cli::Command> Seeder;
};
CommandTree NewCommandTree();

std::unique_ptr<cli::Command> createEtcdCmd();
std::unique_ptr<cli::Command> createEtcdBackupCmd();
std::unique_ptr<cli::Command> createEtcdCtlCmd();
std::unique_ptr<cli::Command> createEtcdRestoreCmd();
std::unique_ptr<cli::Command> createUninstallCmd();

// The actions. Each receives its command (flags are read through it) and
// the positional arguments.
using Args = std::vector<std::string>;
void rootCmdFunc(cli::Command& cmd, const Args& args);
void seederCmdFunc(cli::Command& cmd, const Args& args);
void setupCmdFunc(cli::Command& cmd, const Args& args);
void uninstallCmdFunc(cli::Command& cmd, const Args& args);
void deactivateCmdFunc(cli::Command& cmd, const Args& args);
void validateCmdRun(cli::Command& cmd, const Args& args);
void versionCmdFunc(cli::Command& cmd, const Args& args);
void etcdBackupCmdFunc(cli::Command& cmd, const Args& args);
void etcdCtlCmdFunc(cli::Command& cmd, const Args& args);
void etcdRestoreCmdFunc(cli::Command& cmd, const Args& args);
void seederSetupCmdFunc(cli::Command& cmd, const Args& args);
void seederUninstallCmdFunc(cli::Command& cmd, const Args& args);

}  // namespace nuvra::cmd
