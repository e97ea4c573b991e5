#pragma once

#include "testing/fake-vcd/fake_vcd.h"

// A small installation for the fake: organisation "acme" with the VDC
// "vdc1", the vApp "k8s" of the masters m1 and m2, and m1's etcd disk.
namespace nuvra::fake_vcd {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kOrg = "acme";
inline constexpr const char* kPassword = "s3cret-Pa55w0rd";
inline constexpr const char* kVdc = "vdc1";
inline constexpr const char* kVApp = "k8s";
inline constexpr const char* kM1 = "4206a8b1-5f0e-4a3c-9d2e-0123456789ab";
inline constexpr const char* kM2 = "4206c3d4-0000-4000-8000-00000000beef";
// The DMI product serial of m1 as the kernel shows it.
inline constexpr const char* kM1Serial = "VMware-42 06 a8 b1 5f 0e 4a 3c-9d 2e 01 23 45 67 89 ab\n";
inline constexpr const char* kM1Disk = "b5f3c8d2-1e4a-4f6b-8c9d-0a1b2c3d4e5f";
inline constexpr const char* kM2Disk = "c6a4d9e3-2f5b-4a7c-9dae-1b2c3d4e5f60";

inline Credentials TheCredentials() { return {kUser, kOrg, kPassword}; }

inline Org Installation() {
  Org org;
  org.ID = "a93c9db9-7471-3192-8d09-a8f7eeda85f9";
  org.Name = kOrg;
  Vdc vdc;
  vdc.ID = "1c0b6d7e-3a51-4bd0-9f0a-5a8b1d3e2c10";
  vdc.Name = kVdc;
  vdc.VApps = {{"8d3f2a10-0c1b-4f5e-9a7d-6b5c4d3e2f10", kVApp, {{kM1, "m1"}, {kM2, "m2"}}},
               {"9e4a3b21-1d2c-4a6f-8b8e-7c6d5e4f3a21",
                "other",
                {{"4206ffff-0000-4000-8000-000000000001", "x1"}}}};
  vdc.Disks = {{kM1Disk, "m1-data-disk", 64, "", "", false},
               {kM2Disk, "m2-data-disk", 64, "", "", false}};
  vdc.MemoryLimits = {std::nullopt, 10000};
  org.Vdcs = {vdc};
  return org;
}

}  // namespace nuvra::fake_vcd
