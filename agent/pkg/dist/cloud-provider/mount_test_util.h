#pragma once

// Mount tests of the cloud providers: a stand-in for the installed mount
// script, and a child process with a private mount namespace, so that the
// host's mount table never changes.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "agent/pkg/exe/context.h"
#include "testing/testutil/mount_namespace.h"

namespace nuvra::cloud_provider::testing {

// Keeps the contract the provider relies on from the installed mount
// script: "-m <format command> <device> <mount point>" mounts the device,
// formats it first only when it holds no recognisable file system, reports
// on its outputs and exits 0 exactly when the device ends up mounted.
inline constexpr const char* kMountScript = R"(#!/bin/bash
set -u
if [ "$#" -ne 4 ] || [ "$1" != "-m" ]; then
  echo "usage: $0 -m <format command> <device> <mount point>" >&2
  exit 2
fi
format=$2 device=$3 mnt=$4
if ! blkid -p "$device" >/dev/null 2>&1; then
  echo "Formatting $device"
  $format "$device" || exit 1
fi
mkdir -p "$mnt"
mount "$device" "$mnt" || exit 1
echo "Mounted $device at $mnt"
)";

using testutil::InMountNamespace;
using testutil::InMountNamespaceThread;

// The mount points of this process's namespace.
inline std::string MountPoints() {
  // The calling thread's view: a thread may have a namespace of its own.
  std::ifstream in("/proc/thread-self/mountinfo");
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string a, b, c, d, mountPoint;
    fields >> a >> b >> c >> d >> mountPoint;
    out += mountPoint + "\n";
  }
  return out;
}

inline bool Mounted(const std::string& path) {
  return ("\n" + MountPoints()).find("\n" + path + "\n") != std::string::npos;
}

inline std::string Shell(const std::string& script, bool* ok = nullptr) {
  exe::Context ctx;
  auto out = ctx.Execute(exe::Bash{.Script = script});
  if (ok) *ok = !out.Err;
  return out.Stdout;
}

// A 64 MiB image file on a loop device, detached again when it goes.
class LoopImage {
 public:
  explicit LoopImage(const std::string& image) {
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 64 << 20);
    bool ok = false;
    device_ = Shell("losetup -f --show '" + image + "'", &ok);
    if (!ok || !device_.starts_with("/dev/loop")) device_.clear();
  }
  ~LoopImage() {
    if (!device_.empty()) (void)Shell("losetup -d '" + device_ + "'");
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  // Empty when no loop device could be set up.
  const std::string& Device() const { return device_; }

 private:
  std::string device_;
};

// Runs fn on a thread with a private mount namespace and a fresh tmpfs on
// /dev holding only null, zero and urandom, so that a test can make the
// device nodes and by-id links a cloud would. 77: no mount namespaces.
inline int WithOwnDev(const std::function<int()>& fn) {
  return InMountNamespaceThread([&]() -> int {
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return 77;
    if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) return 30;
    if (::mknod("/dev/zero", S_IFCHR | 0666, ::makedev(1, 5)) != 0) return 31;
    if (::mknod("/dev/urandom", S_IFCHR | 0666, ::makedev(1, 9)) != 0) return 32;
    return fn();
  });
}

// The mount script at <root>/opt/nuvra/bin/safe-format-and-mount.sh.
inline void InstallMountScript(const std::string& root) {
  const std::filesystem::path p =
      std::filesystem::path(root) / "opt/nuvra/bin/safe-format-and-mount.sh";
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << kMountScript;
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
             std::filesystem::perms::others_exec);
}

}  // namespace nuvra::cloud_provider::testing
