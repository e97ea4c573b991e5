#pragma once

#include <string>
#include <vector>

#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"

namespace nuvra::ormel {
class Ormel;
}

namespace nuvra::system {

// The runtime settings that depend on the host. Configuration is read
// through cfg; host commands run through ctx as bash scripts; host files are
// read through files (null: the operating system's).

// "systemd", "cgroupfs", or empty to leave the configured cgroup flags alone
// (nuvra^features^cgroup_driver_override; "auto" and unknown values follow
// the host's init system).
std::string CalculateCgroupDriver(const exe::Context& ctx, const ormel::Ormel& cfg);

// The Docker storage driver, empty when none is to be set
// (nuvra^fixed^docker_storage; "auto" probes the host: overlay2 where the
// kernel has overlay and the data directory is not on an xfs without file
// types, devicemapper otherwise). Creates the data directory when missing.
[[nodiscard]] Result<std::string> CalculateDockerStorageDriver(
    const exe::Context& ctx, const ormel::Ormel& cfg, const utils::OSAbstraction* files = nullptr);

// One display controller as "lspci -nn -m" prints it, each field with its
// surrounding double quotes.
struct PCIDevice {
  std::string Vendor;
  std::string Class;
  std::string Device;

  friend bool operator==(const PCIDevice&, const PCIDevice&) = default;
};

// The fields of one line of lspci's machine-readable output: double-quoted
// runs (quotes kept) and runs of non-blank characters, left to right.
std::vector<std::string> extractQuotedStrings(const std::string& line);

// The VGA and 3D controllers matching vendor:device:class (each may be "*").
[[nodiscard]] Result<std::vector<PCIDevice>> FindPCIDevices(const exe::Context& ctx,
                                                            const std::string& vendor,
                                                            const std::string& device,
                                                            const std::string& pciClass);

// Whether the host has an NVIDIA display controller. The first call of the
// process asks lspci; every later call returns that answer.
bool NvidiaDevicesAvailable(const exe::Context& ctx);
// Whether the NVIDIA container runtime and the nvidia kernel module exist.
bool NvidiaSoftwareAvailable(const exe::Context& ctx, const utils::OSAbstraction* files = nullptr);
// Whether setup configures the container runtime for NVIDIA devices
// (nuvra^features^nvidia_devices^enable).
bool NvidiaCheckSoftwareSetupNeeded(const exe::Context& ctx, const ormel::Ormel& cfg,
                                    bool assumeDevices);
// Whether the runtime and the kubelet are configured with NVIDIA support.
bool NvidiaCheckEnableInRuntime(const exe::Context& ctx, const ormel::Ormel& cfg,
                                const utils::OSAbstraction* files = nullptr);

// For tests: forgets the NVIDIA device answer.
void ResetNvidiaStatusForTesting();

}  // namespace nuvra::system
