#include <cstdlib>
#include <ostream>
#include <string_view>

#include "agent/cmd/cmd.h"
#include "agent/pkg/version/version.h"

namespace nuvra::cmd {
namespace {

// The actions whose subsystems this build does not carry yet say so and
// fail, so that no script mistakes them for work done.
[[noreturn]] void notInThisBuild(cli::Command& cmd, std::string_view what) {
  cmd.Err() << "nuvra: " << what << " is not available in this build yet" << std::endl;
  std::exit(1);
}

}  // namespace

void rootCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "the agent loop"); }

void setupCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "the node setup"); }

void uninstallCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "the node uninstall"); }

void deactivateCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "the deactivation"); }

void validateCmdRun(cli::Command& cmd, const Args&) {
  notInThisBuild(cmd, "the configuration validation");
}

void versionCmdFunc(cli::Command& cmd, const Args&) {
  cmd.Out() << version::Get().String() << "\n";
  cmd.Out().flush();
}

void etcdBackupCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "etcd backup"); }

void etcdCtlCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "etcd ctl"); }

void etcdRestoreCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "etcd restore"); }

void seederSetupCmdFunc(cli::Command& cmd, const Args&) { notInThisBuild(cmd, "the seeder setup"); }

void seederUninstallCmdFunc(cli::Command& cmd, const Args&) {
  notInThisBuild(cmd, "the seeder uninstall");
}

}  // namespace nuvra::cmd
