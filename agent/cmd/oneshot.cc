// The one-shot commands: each loads the configuration its own way, maybe
// adds a log file, and calls one operation of another subsystem.

#include <cstdlib>
#include <iostream>
#include <vector>

#include "agent/cmd/agent.h"
#include "agent/cmd/cmd.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/deactivate/deactivate.h"
#include "agent/pkg/dist/setup/options.h"
#include "agent/pkg/dist/setup/setup.h"
#include "agent/pkg/dist/system/node_address.h"
#include "agent/pkg/dist/system/platform.h"
#include "agent/pkg/dist/uninstall/uninstall.h"
#include "agent/pkg/etcd/etcd.h"
#include "agent/pkg/metrics/collectors.h"
#include "platform/yaml/yaml.h"

namespace nuvra::cmd {
namespace {

constexpr const char* kDefaultLogDir = "/var/log";

// AddOutput logs its own failure; the command goes on without the file.
void addOutput(const std::string& path) { (void)log::AddOutput(path); }

// Later lines go to <log_dir>/<name> when the configuration names another
// log directory than the default.
void addConfiguredLogOutput(const std::string& name) {
  auto cfg = config::Current();
  if (cfg == nullptr) return;
  const std::string dir = cfg->LogDir();
  if (!dir.empty() && dir != kDefaultLogDir) addOutput(dir + "/" + name);
}

std::string configFileUsed() {
  auto cfg = config::Current();
  return cfg != nullptr ? cfg->ConfigFileUsed() : std::string();
}

bool boolFlag(cli::Command& cmd, std::string_view name) {
  auto v = cmd.AllFlags().GetBool(name);
  return v && *v;
}

std::string stringFlag(cli::Command& cmd, std::string_view name) {
  auto v = cmd.AllFlags().GetString(name);
  return v ? *v : std::string();
}

// The etcd commands' load; false after its ERROR line.
bool loadForEtcd(cli::Command& cmd) {
  if (auto s = config::LoadConfigFull(
          "daemon", true, cmd.AllFlags(),
          {cloud_provider::ConfigInitializer, system::DiscoverNodeAddressIP});
      !s) {
    logger.LogErrorf("Error loading config: %v", s.error());
    return false;
  }
  return true;
}

// The setup commands' options, held for the setup package.
void readSetupOptions(cli::Command& cmd) {
  setup::Options& o = setup::SetupOptions();
  const cli::FlagView flags = cmd.AllFlags();
  auto setBool = [&](std::string_view name, bool& out) {
    if (auto v = flags.GetBool(name)) out = *v;
  };
  auto setString = [&](std::string_view name, std::string& out) {
    if (auto v = flags.GetString(name)) out = *v;
  };
  setBool("skip-platform-support-check", o.SkipPlatformSupportCheck);
  setBool("skip-package-upgrade", o.SkipPackageUpgrade);
  setBool("skip-package-install", o.SkipPackageInstall);
  setBool("skip-kubernetes-images-pull", o.SkipKubernetesImagesPull);
  setString("enable-nvidia-devices-support", o.EnableNvidiaDevicesSupport);
  setBool("skip-non-standard-package-repositories", o.SkipNonStandardPackageRepositories);
  setBool("skip-swap-disable", o.SkipSwapDisable);
  setBool("start-nuvra", o.StartNuvra);
  setBool("prepare-image", o.PrepareImage);
  setBool("start-seeder", o.StartSeeder);
  setString("bootstrap", o.Bootstrap);
  setString("cluster-name", o.ClusterName);
  setString("master", o.Master);
  setString("node", o.Node);
  if (auto v = flags.GetStringSlice("masters")) o.Masters = *v;
  setString("apiserver-load-balancer", o.APIServerLoadBalancer);
  if (auto v = flags.GetInt("node-ordinal")) o.NodeOrdinal = *v;
}

}  // namespace

void setupCmdFunc(cli::Command& cmd, const Args&) {
  readSetupOptions(cmd);
  addOutput(std::string(kDefaultLogDir) + "/nuvra-setup.log");
  if (auto s = config::LoadConfigFull("daemon", false, cmd.AllFlags(), {}); !s) {
    logger.Infof("Error loading config: %v", s.error());
  } else {
    addConfiguredLogOutput("nuvra-setup.log");
  }
  metrics::AgentStatus().WithLabelValues({"installing"}).Set(0);
  const std::string first = processFirstArgument();
  (void)checkProcessHash(first, configFileUsed());
  // The digest is taken at the end of setup, over the configuration file
  // as setup leaves it (the bare bootstrap writes it).
  setup::NewSetupController().MustSetup(
      [&first](const std::string& configFile) { return getAgentHash(first, configFile).agent; });
}

void uninstallCmdFunc(cli::Command& cmd, const Args&) {
  if (auto s = config::LoadConfigFull("daemon", false, cmd.AllFlags(), {}); !s) {
    logger.LogErrorf("Error loading config: %v", s.error());
  }
  uninstall::NewUninstallController(SharedContext()).MustUninstall();
}

void deactivateCmdFunc(cli::Command& cmd, const Args&) {
  if (auto s = config::LoadConfigFull("daemon", false, cmd.AllFlags(), {}); !s) {
    logger.LogErrorf("Cannot load config: %v", s.error());
    std::exit(1);
  }
  deactivate::NewDeactivateController(SharedContext(), boolFlag(cmd, "remove-data"))
      .MustDeactivate();
}

// Prints the whole configuration (passwords and keys included: the command
// exists so that root can see exactly what the agent would run with).
void validateCmdRun(cli::Command& cmd, const Args&) {
  const bool printConfig = boolFlag(cmd, "print-config");
  const bool printPlatform = boolFlag(cmd, "print-platform");
  const bool checkRuntime = boolFlag(cmd, "config-check-runtime");
  std::vector<Error> errs;
  if (!printPlatform || printConfig) {
    if (auto s = config::LoadConfigFull(
            "daemon", checkRuntime, cmd.AllFlags(),
            {cloud_provider::ConfigInitializer, system::DiscoverNodeAddressIP});
        !s) {
      errs.push_back(s.error());
    }
    std::string text;
    if (auto cfg = config::Current(); cfg != nullptr) {
      // The load only warns of a key set twice; here it is a fault to mend.
      errs.insert(errs.begin(), cfg->ConfigFileWarnings().begin(), cfg->ConfigFileWarnings().end());
      text = yaml::Write(Value(cfg->AllSettings()));
    }
    cmd.Out() << text << "\n";
  }
  if (printPlatform) {
    cmd.Out() << system::GetHostPlatform(SharedContext()).String() << "\n";
  }
  cmd.Out().flush();
  if (errs.empty()) return;
  cmd.Out() << "Errors:\n";
  for (const Error& e : errs) cmd.Out() << e.text() << "\n";
  cmd.Out().flush();
  std::exit(2);
}

void etcdBackupCmdFunc(cli::Command& cmd, const Args&) {
  const std::string file = stringFlag(cmd, "file");
  // A script must never take a missing snapshot for a taken one: every
  // way that writes no file ends with status 1.
  if (file.empty()) {
    logger.LogError("You must supply a filename argument");
    std::exit(1);
  }
  if (!loadForEtcd(cmd)) std::exit(1);
  if (!etcd::NewEtcdController(SharedContext()).MustBackup(file)) std::exit(1);
}

void etcdCtlCmdFunc(cli::Command& cmd, const Args& args) {
  if (!loadForEtcd(cmd)) std::exit(1);
  if (const int status = etcd::NewEtcdController(SharedContext()).RunEtcdctl(args); status != 0) {
    std::exit(status);
  }
}

void etcdRestoreCmdFunc(cli::Command& cmd, const Args&) {
  const std::string file = stringFlag(cmd, "file");
  if (file.empty()) {
    logger.LogError("You must supply a filename argument");
    std::exit(1);
  }
  if (!loadForEtcd(cmd)) std::exit(1);
  if (!etcd::NewEtcdController(SharedContext()).MustRestore(file)) std::exit(1);
}

void seederSetupCmdFunc(cli::Command& cmd, const Args&) {
  readSetupOptions(cmd);
  addOutput(std::string(kDefaultLogDir) + "/nuvra-seeder-setup.log");
  if (auto s = config::LoadConfigNoExtensions("seeder", false, cmd.AllFlags(), {}); !s) {
    logger.LogErrorf("Error loading config: %v", s.error());
    std::exit(1);
  }
  addConfiguredLogOutput("nuvra-seeder-setup.log");
  setup::NewSeederSetupController().MustSetup();
}

void seederUninstallCmdFunc(cli::Command& cmd, const Args&) {
  addOutput(std::string(kDefaultLogDir) + "/nuvra-seeder-uninstall.log");
  if (auto s = config::LoadConfigNoExtensions("daemon", false, cmd.AllFlags(), {}); !s) {
    logger.LogErrorf("Error loading config: %v", s.error());
  }
  uninstall::NewUninstallSeederController(SharedContext()).MustUninstall();
}

}  // namespace nuvra::cmd
