#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/setup/provider.h"

// The platform provider of SUSE Linux Enterprise Server and openSUSE:
// packages through zypper, only the distribution's own runtimes, chrony or
// systemd-timesyncd by the file present, and interfaces kept from the cloud
// network configuration tool.
namespace nuvra::setup {

class SusePlatformProvider final : public LinuxPlatformProvider {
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

  // Installs packages; without strict a dry run first drops the names
  // zypper cannot find.
  [[nodiscard]] Status installPackage(bool strict, const std::vector<std::string>& packages);
  // Removes the packages; only a removal that could not run (or ran out of
  // time) fails.
  [[nodiscard]] Status removePackage(const std::vector<std::string>& names);
  [[nodiscard]] Status prepareForImage();

 private:
  [[nodiscard]] Status installOSRuntime(bool docker);
};

std::unique_ptr<PlatformProvider> newSusePlatformProvider(const exe::Context& ctx,
                                                          system::Platform platform,
                                                          const HostAccess& host);

// The names zypper's standard error reports as not found, in order.
std::vector<std::string> zypperMissingPackages(std::string_view zypperStderr);

}  // namespace nuvra::setup
