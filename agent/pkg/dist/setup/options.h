#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvra::setup {

// The values of the setup commands' options, held for the whole process:
// the command layer fills them from its command line before it calls into
// this package, and the setup sequences and the platform providers read
// them while they run. The defaults are the options' declared defaults.
struct Options {
  bool SkipPlatformSupportCheck = true;
  bool SkipPackageUpgrade = true;
  bool SkipPackageInstall = false;
  bool SkipKubernetesImagesPull = true;
  std::string EnableNvidiaDevicesSupport = "auto";
  bool SkipNonStandardPackageRepositories = false;
  bool SkipSwapDisable = false;
  bool StartNuvra = false;
  bool PrepareImage = false;
  bool StartSeeder = false;

  // The bootstrap profile; validation may rewrite Master, Node and Masters.
  std::string Bootstrap;
  std::string ClusterName = "nuvra";
  std::string Master;
  std::string Node = "default";
  std::vector<std::string> Masters;
  std::string APIServerLoadBalancer;
  int64_t NodeOrdinal = -1;
};

// The process-wide values. Written on the main thread before any setup step
// runs, only read afterwards.
Options& SetupOptions();

}  // namespace nuvra::setup
