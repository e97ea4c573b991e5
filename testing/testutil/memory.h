#pragma once

// This process's resident memory as the kernel counts it, for tests that
// check a server keeps its memory bounded under a hostile client.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace nuvra::testutil {

// A "KiB" line of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when missing.
inline long ProcStatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// The resident memory now, in KiB.
inline long ResidentKiB() { return ProcStatusKiB("VmRSS:"); }

// The most resident memory since the last ResetPeakResident, in KiB.
inline long PeakResidentKiB() { return ProcStatusKiB("VmHWM:"); }

// Starts a new peak from the resident memory now.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nuvra::testutil
