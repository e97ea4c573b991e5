#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::vmwareguest {
class Hypervisor;
}

// Who a VMware virtual machine is, from the guest side alone: the VM's UUID
// from the DMI product serial and the OVF environment that the hypervisor
// hands to the guest in a guest-info variable. Nothing is cached: every call
// reads the file or the variable again.
namespace nuvra::vmware {

inline constexpr const char* kVMUUIDPath = "/sys/class/dmi/id/product_serial";

struct OvfPlatformInfo {
  std::string Kind;
  std::string Version;
  std::string Vendor;
  std::string Locale;
};

struct OvfEnvironment {
  OvfPlatformInfo PlatformInfo;
  // Property key -> value; a key that occurs twice keeps the later value.
  std::map<std::string, std::string> Properties;
};

// The VM's UUID as VMware publishes it in the DMI product serial, grouped
// 8-4-4-4-12 in the serial's own letter case.
[[nodiscard]] Result<std::string> GetVMUUID();
// The UUID of a serial as read ("VMware-56 4d ... b7 c8\n").
[[nodiscard]] Result<std::string> extractVMUUID(std::string_view serial);

// The OVF environment of the guest-info variable "ovfEnv". Values can hold
// passwords and tokens: only the property keys are ever logged.
[[nodiscard]] Result<OvfEnvironment> GetOvfEnv();
// An OVF environment document; elements and attributes are matched by their
// local names, so namespace prefixes play no part.
[[nodiscard]] Result<OvfEnvironment> parseOvfEnv(std::string_view document);

// The guest-info variable "guestinfo.<key>"; unset reads as empty. Outside a
// VMware VM it fails without touching the hypervisor port.
[[nodiscard]] Result<std::string> get(std::string_view key);

// Where the identity is read; the defaults are this machine's. Tests point
// both elsewhere, before any reader runs.
struct GuestSource {
  std::string ProductSerialPath = kVMUUIDPath;
  std::shared_ptr<vmwareguest::Hypervisor> Guest;  // null: this machine's
};
void SetGuestSource(GuestSource source);

}  // namespace nuvra::vmware
