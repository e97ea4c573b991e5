#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vsphereapi/node.h"

// The virtual hardware of a virtual machine as its property
// config.hardware.device holds it.
namespace nuvra::vsphereapi {

struct VirtualDevice {
  std::string Type;  // the device's type: "VirtualDisk", "ParaVirtualSCSIController"
  int32_t Key = 0;
  std::optional<std::string> Label;  // of deviceInfo, when the device has one
  std::optional<int32_t> ControllerKey;
  std::optional<int32_t> UnitNumber;
  std::string BackingType;      // the backing's type; empty without a backing
  std::string BackingFileName;  // a file backing's datastore path
  int64_t CapacityInBytes = 0;  // disks
  // Controllers: the keys of the devices on it.
  std::vector<int32_t> Devices;
  // SCSI controllers: the unit the controller itself takes.
  std::optional<int32_t> ScsiCtlrUnitNumber;
  // The device as the server wrote it, to be sent back unchanged.
  Node Raw;
};

// The devices of an ArrayOfVirtualDevice value, in order.
[[nodiscard]] Result<std::vector<VirtualDevice>> ParseDevices(const Node& arrayOfVirtualDevice);

// Whether the type is VirtualSCSIController or one derived from it.
bool IsSCSIController(std::string_view type);

// A new disk device (key -1) on an existing file: a flat version 2 backing
// naming fileName on the datastore, with the disk mode and thin
// provisioning given, at unitNumber of the controller; nothing else set.
Node NewDiskDevice(int32_t controllerKey, int32_t unitNumber, const std::string& fileName,
                   const ManagedObjectReference& datastore, const std::string& diskMode,
                   bool thinProvisioned);

}  // namespace nuvra::vsphereapi
