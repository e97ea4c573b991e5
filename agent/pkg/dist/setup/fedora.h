#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/dist/setup/provider.h"

// The platform provider of the Red Hat family (Red Hat Enterprise Linux,
// CentOS, Amazon Linux, Fedora): packages through yum, the runtimes of the
// Docker CE repository through dnf on release 8, and chrony.
namespace nuvra::setup {

inline constexpr const char* kEpelReleasePackage =
    "https://dl.fedoraproject.org/pub/epel/epel-release-latest-7.noarch.rpm";
inline constexpr const char* kCudaYumRepo = "/etc/yum.repos.d/cuda.repo";
inline constexpr const char* kNvidiaDockerYumRepo = "/etc/yum.repos.d/nvidia-docker.repo";
inline constexpr const char* kDockerDaemonJSONRpmNew = "/etc/docker/daemon.json.rpmnew";

class FedoraPlatformProvider final : public LinuxPlatformProvider {
 public:
  using LinuxPlatformProvider::LinuxPlatformProvider;

  [[nodiscard]] Status UpdatePackages() override;
  [[nodiscard]] Status UpgradePackages() override;
  [[nodiscard]] Status InstallPackages(bool strict) override;
  void UninstallPackages() override;
  [[nodiscard]] Status InstallDockerOS() override;
  [[nodiscard]] Status InstallDockerCE() override;
  [[nodiscard]] Status InstallDockerEE() override;
  [[nodiscard]] Status InstallContainerdOS() override;
  [[nodiscard]] Status InstallContainerdCE() override;
  [[nodiscard]] Status InstallNvidia() override;
  [[nodiscard]] Status PrepareImage() override;
  void SetupTimeSync(const std::vector<std::string>& ntpServers) override;
  [[nodiscard]] Status SetupNetwork() override;

  // Installs packages from every repository, skipping unavailable ones;
  // strict adds --skip-broken.
  [[nodiscard]] Status installPackage(bool strict, const std::vector<std::string>& packages);
  // Removes the packages; only a removal that could not run (or ran out of
  // time) fails.
  exe::Output removePackage(const std::vector<std::string>& names);
  // Refreshes yum's metadata (on Azure after the RHUI certificate update).
  exe::Output updateListOfPackages();
  // Enables the extras and the Docker CE repository; outcomes ignored.
  void enableCERepository();
  // The package of the NVIDIA container runtime matching the running
  // Docker, or the bare name.
  std::string nvidiaContainerRuntime();
  [[nodiscard]] Status prepareForImage();

 private:
  // The runtime of the Docker CE repository: package is "docker-ce" or
  // "containerd.io".
  [[nodiscard]] Status installCERuntime(bool docker);
};

std::unique_ptr<PlatformProvider> newFedoraPlatformProvider(const exe::Context& ctx,
                                                            system::Platform platform,
                                                            const HostAccess& host);

// The yum repository files of the NVIDIA CUDA and container toolkit
// repositories.
std::string cudaYumRepo();
std::string nvidiaDockerYumRepo();

}  // namespace nuvra::setup
