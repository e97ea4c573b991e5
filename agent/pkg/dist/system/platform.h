#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"

namespace nuvra::ormel {
class Ormel;
}

namespace nuvra::system {

// The host's memory and file-system sizes, replaceable so that the support
// check can be run against any host. An empty member means the operating
// system's own (see SafeHostStats).
struct HostStats {
  // Total memory in bytes.
  std::function<Result<uint64_t>()> TotalMemory{};
  // Usage of the file system holding path (a missing path is measured at
  // its nearest existing parent).
  std::function<Result<utils::DiskUsage>(const std::string& path)> DiskUsage{};
};

// A copy of *stats with every empty member filled with the operating
// system's own; null gives the operating system's.
HostStats SafeHostStats(const HostStats* stats);

// What the agent knows about the host it runs on.
struct Platform {
  std::string Os;               // "linux", "windows", "mac", "solaris" or uname's output
  std::string OsKernel;         // uname -r
  std::string OsMachine;        // uname -m
  std::string Architecture;     // the agent's own architecture ("amd64")
  std::string OsDistroBasedOn;  // family: "debian", "fedora", "suse", "mandrake", ...
  std::string OsDistro;         // as the host names itself: "Ubuntu", "CentOS Linux", "SLES"
  std::string OsPseudoname;     // code name: "stretch"
  std::string OsRevision;       // release: "18.04"
  std::string OsInit;           // "systemd" or empty
  bool OsRHeL8 = false;         // set by AssertPlatformSupported on a Red Hat/CentOS 8.x

  // Nine "Field: value" lines without a final line feed; OsRHeL8 is left out.
  std::string String() const;

  // The support check. An unsupported distribution, too little memory or
  // disk, or an old kernel is logged at WARN with skip, and ends the process
  // (status 2) without it. Memory or disk sizes that cannot be read end the
  // process either way. Sets OsRHeL8 on this record.
  void AssertPlatformSupported(const ormel::Ormel& cfg, bool skip,
                               const HostStats* stats = nullptr);
  // The memory stage of the check, followed by the disk stage for the
  // container data directory.
  void verifyMinimumSystemRequirements(const ormel::Ormel& cfg, bool skip,
                                       const HostStats* stats = nullptr);
  // The kernel stage: at least 3.10.
  void checkKernelVersion(bool skip) const;
  // skip: the text at WARN; otherwise the process ends with it.
  void handleError(const Error& err, bool skip) const;

  friend bool operator==(const Platform&, const Platform&) = default;
};

// Detects the host: uname and lsb_release through ctx, the release files
// under /etc through files (null: the operating system's). A probe that
// must succeed and does not ends the process with its error.
Platform DetectHostPlatform(const exe::Context& ctx, const utils::OSAbstraction* files = nullptr);

// A copy of the process-wide platform, detected through ctx by the first
// call of the process and kept unchanged afterwards.
Platform GetHostPlatform(const exe::Context& ctx);

// Sets the condition gauge entry ("disk_space_pressure", path) from the
// size of path's file system, and reports one below minimumMiB through
// platform.handleError. Always returns success: failures either warn or end
// the process.
[[nodiscard]] Status CheckDiskSpaceAndAddMetric(Platform& platform, const std::string& path,
                                                uint64_t minimumMiB, bool skip,
                                                const HostStats* stats = nullptr);

// The container data directory (nuvra^docker^config^data-root, else
// "/var/lib/docker").
std::string getDockerDiskPath(const ormel::Ormel& cfg);
// The etcd data directory (etcd_storage^path, else "/mnt/master-pd").
std::string GetEtcdDiskPath(const ormel::Ormel& cfg);

// For tests: replaces the process-wide platform (nullopt: detect again on
// the next use).
void SetHostPlatformForTesting(std::optional<Platform> platform);

}  // namespace nuvra::system
