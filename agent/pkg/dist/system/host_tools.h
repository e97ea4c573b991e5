#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "base/error.h"

namespace nuvra::ormel {
class Ormel;
}

namespace nuvra::system {

// Where the tmpfs entries are kept across reboots.
inline constexpr const char* kFstabPath = "/etc/fstab";

// Whether name can be a kernel module's name: letters, digits, "_" and "-",
// beginning with a letter or digit, at most 64 characters.
bool isKernelModuleName(std::string_view name);
// Loads one kernel module (a name that is none fails without running
// anything); the failure's text is the command's standard error, ": " and
// the runner's error.
[[nodiscard]] Status modprobe(const exe::Context& ctx, const std::string& name);
// Loads each module in order, every one tried; failures are joined onto
// errs, the newest first.
std::optional<Error> modprobeList(const exe::Context& ctx, const std::vector<std::string>& names,
                                  std::optional<Error> errs);
// br_netfilter and overlay, the bridge netfilter setting, the optional IPVS
// and rbd modules (failures only warn) and the modules listed at
// "nuvra^setup^kernel_modules".
[[nodiscard]] Status LoadKernelModules(const exe::Context& ctx, const ormel::Ormel& cfg);

// The mode of a tmpfs directory, and the fstab options that mount it so.
inline constexpr unsigned kTmpfsMode = 0755;
inline constexpr const char* kTmpfsModeOption = "mode=0755";
inline constexpr const char* kTmpfsOptions = "defaults,mode=0755";

// Makes dir a directory with a tmpfs entry in fstab and a tmpfs mounted on
// it with mode kTmpfsMode; stops at the first failing step. fstab is
// written only when its content changes, in one step, keeping its mode.
[[nodiscard]] Status EnsureDirTmpfs(const exe::Context& ctx, const std::string& dir,
                                    const std::string& fstab = kFstabPath);
// Unmounts dir and everything mounted below it and removes dir's fstab
// entries; both are always tried and their failures returned together.
[[nodiscard]] Status RemoveDirTmpfs(const exe::Context& ctx, const std::string& dir,
                                    const std::string& fstab = kFstabPath);
// fstab content with the entry "tmpfs <dir> tmpfs defaults,mode=0755" added
// (when missing, or in place of a plain "defaults" entry for dir) or every
// entry for dir removed.
std::string switchTmpfsFstabEntry(std::string_view content, std::string_view dir, bool add);

// Whether "which <program>" succeeds, for socat and the optional packages'
// programs. Each runs through ctx (by default a fresh runner).
bool CheckSocatInstalled(const exe::Context& ctx = exe::NewContext());
bool CheckGlusterInstalled(const exe::Context& ctx = exe::NewContext());
bool CheckNFSInstalled(const exe::Context& ctx = exe::NewContext());
bool CheckISCSIInstalled(const exe::Context& ctx = exe::NewContext());
bool CheckCephInstalled(const exe::Context& ctx = exe::NewContext());
bool CheckGitInstalled(const exe::Context& ctx = exe::NewContext());

}  // namespace nuvra::system
