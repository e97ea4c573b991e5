#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/setup/provider.h"

// The platform provider of Debian and Ubuntu hosts: packages through apt,
// the repositories of the runtimes and of NVIDIA, the fallback to the
// archive of end-of-life Ubuntu releases, and systemd-timesyncd.
namespace nuvra::setup {

// The built-in base addresses of the outside repositories.
inline constexpr const char* kDockerCERepository = "https://download.docker.com";
inline constexpr const char* kLegacyDockerRepository = "https://apt.dockerproject.org";
inline constexpr const char* kKeyServer = "hkp://keyserver.ubuntu.com:80";
inline constexpr const char* kCudaRepository = "https://developer.download.nvidia.com";
inline constexpr const char* kNvidiaContainerToolkitRepository = "https://nvidia.github.io";
inline constexpr const char* kUbuntuEOLArchiveHost = "old-releases.ubuntu.com";

// The publishers' signing keys, by the fingerprint of their primary key.
inline constexpr const char* kLegacyDockerKeyFingerprint =
    "58118E89F3A912897C070ADBF76221572C52609D";
inline constexpr const char* kDockerCEKeyFingerprint = "9DC858229FC7DD38854AE2D88D81803C0EBFCD88";
inline constexpr const char* kCudaKeyFingerprint = "AE09FE4BBD223A84B2CCFCE3F60F4B3D7FA2AF80";
inline constexpr const char* kNvidiaContainerToolkitKeyFingerprint =
    "C95B321B61E88C1809C4F759DDCAE044F796ECB0";

// Each repository's key lives in a keyring of its own, which only that
// repository's source line names (signed-by): a key trusted for one
// repository signs nothing else.
inline constexpr const char* kAptKeyringDir = "/etc/apt/keyrings";
inline constexpr const char* kLegacyDockerKeyring = "/etc/apt/keyrings/nuvra-docker-legacy.gpg";
inline constexpr const char* kDockerCEKeyring = "/etc/apt/keyrings/nuvra-docker.gpg";
inline constexpr const char* kCudaKeyring = "/etc/apt/keyrings/nuvra-cuda.gpg";
inline constexpr const char* kNvidiaContainerToolkitKeyring =
    "/etc/apt/keyrings/nuvra-nvidia-container-toolkit.gpg";

inline constexpr const char* kAptSourceList = "/etc/apt/sources.list";
inline constexpr const char* kAptSourceListEOL = "/etc/apt/sources.list.eol";
inline constexpr const char* kAptEOLSwitch = "/etc/apt/apt.conf.d/70-nuvra-eol";
inline constexpr const char* kDockerSourceList = "/etc/apt/sources.list.d/docker.list";
inline constexpr const char* kCudaSourceList = "/etc/apt/sources.list.d/cuda.list";
inline constexpr const char* kNvidiaDockerSourceList = "/etc/apt/sources.list.d/nvidia-docker.list";

class DebianPlatformProvider final : public LinuxPlatformProvider {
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

  // Installs packages; without strict a dry run first drops the names apt
  // cannot find.
  [[nodiscard]] Status installPackage(bool strict, const std::vector<std::string>& packages);
  // Purges every package matching one of the patterns; only a purge that
  // could not run (or ran out of time) fails.
  exe::Output removePackage(const std::vector<std::string>& patterns);
  // Refreshes apt's lists, switching to the end-of-life archive when the
  // ordinary mirrors fail and back when they work again.
  [[nodiscard]] Status updateListOfPackages();
  [[nodiscard]] Status removeUbuntuEOLSourcesSwitchFiles();
  [[nodiscard]] Status generateUbuntuEOLSourcesSwitchFiles(bool writeList, bool writeSwitch);
  // Brings the key with the fingerprint into keyring (a host path): four
  // rounds of check and import at most, and a last check.
  [[nodiscard]] Status addGpgKeyFromKeyServer(const std::string& server,
                                              const std::string& fingerprint,
                                              const std::string& keyring);
  [[nodiscard]] Status addGpgKeyFromURL(const std::string& address, const std::string& fingerprint,
                                        const std::string& keyring);
  [[nodiscard]] Status enableCERepository(const std::string& distribution,
                                          const std::string& codeName);
  // The apt argument of the NVIDIA container runtime matching the running
  // Docker ("nvidia-container-runtime=<version>"), or the bare name.
  std::string nvidiaContainerRuntime();
  [[nodiscard]] Status prepareForImage();

 private:
  using Fetch = std::function<std::optional<Error>(
      const std::string& workDir, const std::string& homeDir, const std::string& keyFile)>;
  [[nodiscard]] Status addGpgKey(const std::string& source, const std::string& fingerprint,
                                 const std::string& keyring, const Fetch& fetch);
  [[nodiscard]] Status writeAptSource(const char* path, const std::string& content);
};

std::unique_ptr<PlatformProvider> newDebianPlatformProvider(const exe::Context& ctx,
                                                            system::Platform platform,
                                                            const HostAccess& host);

// The fingerprints of the primary keys in gpg's --with-colons listing, in
// order.
std::vector<std::string> primaryKeyFingerprints(std::string_view colonListing);

// The names apt's standard error reports as unable to locate, in order.
std::vector<std::string> missingPackages(std::string_view aptStderr);

// The source list with every Ubuntu archive or security mirror replaced by
// the end-of-life archive.
std::string eolSourceList(std::string_view sourceList);

// The release key ("ubuntu-wily") names a release the Docker CE repository
// never served.
bool isLegacyRelease(std::string_view releaseKey);

}  // namespace nuvra::setup
