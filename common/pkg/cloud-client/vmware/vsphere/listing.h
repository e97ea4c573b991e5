#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

// The records of the inventory listings, with the names their JSON and
// YAML forms use (ToValue gives the form both are written from).
namespace nuvra::vsphere {

// Embedded in Datastore, Template and ResourcePool: its keys stand at the
// top level of their forms.
struct Common {
  std::string Name;
  std::string Path;  // omitted when empty
};

struct Datastore : Common {
  std::string Type;
  int64_t Capacity = 0;
  int64_t FreeSpace = 0;
  bool ClusterDatastore = false;
};

struct DiskInfo {
  std::string Name;
  int64_t CapacityInBytes = 0;
  std::string FileName;
};

struct Param {
  std::string Key;
  std::string Value;
};

struct Template : Common {
  std::string InitType;  // "vm-tools" or empty
  int32_t CPUCount = 0;
  int32_t MemorySizeMB = 0;
  // Absent (null) for a machine without a configuration record.
  std::optional<std::vector<DiskInfo>> Disks;
  std::optional<std::vector<Param>> ConfigParameters;
};

// Every key after Common's is omitted when empty.
struct ResourcePool : Common {
  std::optional<int64_t> CPUReservation;
  std::optional<bool> CPUExpandableReservation;
  std::optional<int64_t> CPULimit;
  std::optional<int64_t> MemoryReservation;
  std::optional<bool> MemoryExpandableReservation;
  std::optional<int64_t> MemoryLimit;
  int64_t TotalMemory = 0;
  int16_t NumCPUCores = 0;
  int16_t NumCPUThreads = 0;
  std::string Cluster;
  std::vector<Datastore> Datastores;
};

Value ToValue(const Datastore& d);
Value ToValue(const DiskInfo& d);
Value ToValue(const Param& p);
Value ToValue(const Template& t);
Value ToValue(const ResourcePool& p);

}  // namespace nuvra::vsphere
