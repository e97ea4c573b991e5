/*
 * Chooses the container runtime's cgroup driver, storage driver and GPU support from configuration
 * and, where that leaves the choice open, from the host. An explicit setting is settled first,
 * without touching the host; other values go on to the cached host platform and then to commands
 * and files. The GPU decisions share one device lookup, whose answer is kept for the life of the
 * process behind a mutex, while the software probe runs anew on each call.
 */
#include "agent/pkg/dist/system/runtime_settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/pkg/dist/system/platform.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"
#include "base/strings.h"
#include "ormel/ormel.h"

namespace nuvra::system {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger = log::New("system");
  return logger;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

// The word boundaries accept "overlay" and "overlay2" as whole words and reject "overlayfs".
const RE2& OverlayPattern() {
  static const RE2 re(R"(\boverlay2?\b)");
  return re;
}

// Matches "ftype=1" with or without blanks around the sign; the closing boundary keeps "ftype=10"
// out.
const RE2& FtypePattern() {
  static const RE2 re(R"(\bftype\s*=\s*1\b)");
  return re;
}

// An unset err means success. Standard error is not carried over.
struct RunResult {
  std::string out;
  std::optional<Error> err;
};

RunResult RunArgs(const exe::Context& ctx, std::vector<std::string> args) {
  exe::Output out = ctx.Execute(exe::Cmd{.Args = std::move(args)});
  return {std::move(out.Stdout), std::move(out.Err)};
}

constexpr std::string_view kNvidiaContainerRuntime = "/usr/bin/nvidia-container-runtime";

std::mutex& NvidiaMutex() {
  static std::mutex mu;
  return mu;
}
// nvidiaStatusCache; guarded by NvidiaMutex().
std::optional<bool>& NvidiaStatusCache() {
  static std::optional<bool> cache;
  return cache;
}

}  // namespace

// An empty setting stays empty, leaving the choice open. A value other than the two driver names,
// such as "auto", is resolved by the init system.
std::string CalculateCgroupDriver(const exe::Context& ctx, const ormel::Ormel& cfg) {
  const std::string v = cfg.GetString("nuvra^features^cgroup_driver_override");
  if (v.empty()) return "";
  if (v == "cgroupfs" || v == "systemd") return v;
  return GetHostPlatform(ctx).OsInit == "systemd" ? "systemd" : "cgroupfs";
}

Result<std::string> CalculateDockerStorageDriver(const exe::Context& ctx, const ormel::Ormel& cfg,
                                                 const utils::OSAbstraction* files) {
  const std::string v = cfg.GetString("nuvra^fixed^docker_storage");
  // Only "auto" starts the probing; another value, even an empty one, is returned unchecked.
  if (v != "auto") return v;
  if (AsciiLower(GetHostPlatform(ctx).Os) != "linux") return std::string();

  const utils::OSAbstraction os = utils::Safe(files);
  auto filesystems = os.IoutilReadFile("/proc/filesystems");
  if (!filesystems) return std::unexpected(filesystems.error());
  if (!RE2::PartialMatch(*filesystems, OverlayPattern())) return std::string("devicemapper");

  const std::string dir = getDockerDiskPath(cfg);
  // The directory must exist before stat and findmnt can examine the file system it lies on.
  if (auto s = os.OSMkdirAll(dir, 0755); !s) return std::unexpected(s.error());

  // Each path is one argument: a mount point may hold blanks, and no path
  // is ever shell text.
  RunResult fsType = RunArgs(ctx, {"stat", "-f", "-c", "%T", "--", dir});
  if (fsType.err) return std::unexpected(*fsType.err);
  if (fsType.out != "xfs") return std::string("overlay2");

  // xfs_info is given the mount point, not the directory: /var/lib/docker on the root file system
  // yields "/".
  RunResult mount = RunArgs(ctx, {"findmnt", "-n", "-o", "TARGET", "--target", dir});
  if (mount.err) return std::unexpected(*mount.err);
  RunResult info = RunArgs(ctx, {"xfs_info", mount.out});
  if (info.err) return std::unexpected(*info.err);
  // On xfs, overlay2 needs file types stored in directory entries, which ftype=1 reports.
  return std::string(RE2::PartialMatch(info.out, FtypePattern()) ? "overlay2" : "devicemapper");
}

// Splits on blanks but keeps a quoted run together, quotes included: 01:00.0 "3D controller
// [0302]" gives two fields.
std::vector<std::string> extractQuotedStrings(const std::string& line) {
  static const RE2 re(R"(("[^"]+"|\S+))");
  std::vector<std::string> fields;
  re2::StringPiece rest(line);
  std::string field;
  while (RE2::FindAndConsume(&rest, re, &field)) fields.push_back(field);
  return fields;
}

Result<std::vector<PCIDevice>> FindPCIDevices(const exe::Context& ctx, const std::string& vendor,
                                              const std::string& device,
                                              const std::string& pciClass) {
  exe::Output out = ctx.Execute(
      exe::Bash{.Script = Sprintf("lspci -nn -m -d %s:%s:%s", vendor, device, pciClass)});
  if (out.Err) {
    return std::unexpected(Errorf("Could not execute 'lspci': '%v' (stdout: '%s', stderr: '%s')",
                                  *out.Err, out.Stdout, out.Stderr));
  }
  std::vector<PCIDevice> devices;
  // Without this return, empty output would be parsed as one line with too few fields and reported
  // as an error.
  if (out.Stdout.empty()) return devices;
  std::string_view rest(out.Stdout);
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    const std::vector<std::string> fields = extractQuotedStrings(line);
    if (fields.size() < 4) {
      return std::unexpected(
          Errorf("Parse lspci output failed: too few values in the string '%s'", line));
    }
    // The fields are slot, class, vendor and device in that order; the slot is dropped. The -nn
    // option puts the numeric class into the text tested below.
    PCIDevice d{.Vendor = fields[2], .Class = fields[1], .Device = fields[3]};
    // 0300: VGA-compatible controller, 0302: 3D controller.
    if (d.Class.find("0300") != std::string::npos || d.Class.find("0302") != std::string::npos) {
      devices.push_back(std::move(d));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return devices;
}

bool NvidiaDevicesAvailable(const exe::Context& ctx) {
  std::lock_guard lock(NvidiaMutex());
  auto& cache = NvidiaStatusCache();
  if (cache) return *cache;
  // Stored before the lookup, so a failed lspci also counts as "no devices" and is not retried.
  // The lock is held throughout, so concurrent callers wait for one lookup.
  cache = false;
  // 10de: NVIDIA's PCI vendor identifier.
  auto devices = FindPCIDevices(ctx, "10de", "*", "*");
  if (!devices) {
    Logger().Warnf("Could not find PCI devices: '%v'", devices.error());
  } else if (!devices->empty()) {
    cache = true;
    Logger().Infof("The following %d Nvidia 3D controllers were found:", devices->size());
    for (const auto& d : *devices) {
      Logger().Infof("vendor: %s, class: %s, device: %s", d.Vendor, d.Class, d.Device);
    }
  }
  return *cache;
}

void ResetNvidiaStatusForTesting() {
  std::lock_guard lock(NvidiaMutex());
  NvidiaStatusCache().reset();
}

bool NvidiaSoftwareAvailable(const exe::Context& ctx, const utils::OSAbstraction* files) {
  const utils::OSAbstraction os = utils::Safe(files);
  if (!os.OSStat(std::string(kNvidiaContainerRuntime))) return false;
  // Succeeds when modinfo knows the module that the alias resolves to; the module need not be
  // loaded.
  return !ctx.Execute(exe::Bash{.Script = "modinfo \"$(modprobe --resolve-alias nvidia)\""}).Err;
}

bool NvidiaCheckSoftwareSetupNeeded(const exe::Context& ctx, const ormel::Ormel& cfg,
                                    bool assumeDevices) {
  const std::string e = cfg.GetString("nuvra^features^nvidia_devices^enable");
  if (e == "true") return true;
  if (e != "auto") return false;
  const Platform p = GetHostPlatform(ctx);
  const std::string distro = AsciiLower(p.OsDistro);
  // CentOS Linux 7.9.2009 and Ubuntu 18.04 qualify, Ubuntu 20.04 does not.
  const bool qualifies =
      (StartsWithAny(distro, {"redhat", "red hat", "rhel", "centos"}) &&
       p.OsRevision.starts_with("7")) ||
      (distro.starts_with("ubuntu") && StartsWithAny(p.OsRevision, {"14.04", "16.04", "18.04"}));
  if (!qualifies) return false;
  // With assumeDevices the lookup is skipped and its cached answer stays unset.
  return assumeDevices || NvidiaDevicesAvailable(ctx);
}

bool NvidiaCheckEnableInRuntime(const exe::Context& ctx, const ormel::Ormel& cfg,
                                const utils::OSAbstraction* files) {
  const std::string e = cfg.GetString("nuvra^features^nvidia_devices^enable");
  if (e == "true") return true;
  if (e != "auto") return false;
  // Devices come first: without them the software probe is not run.
  return NvidiaDevicesAvailable(ctx) && NvidiaSoftwareAvailable(ctx, files);
}

}  // namespace nuvra::system
