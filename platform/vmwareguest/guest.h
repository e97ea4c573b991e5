#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// The VMware guest facilities: whether the process runs in a VMware virtual
// machine, and the guest RPC channel to the hypervisor (guest-info variables
// and the like) over its I/O port backdoor. The port is touched only after
// the processor's hypervisor leaf has named VMware: on other machines an
// access to it can fault or reach a device.
namespace nuvra::vmwareguest {

inline constexpr uint32_t kBackdoorMagic = 0x564D5868;  // "VMXh"
inline constexpr uint16_t kBackdoorPort = 0x5658;
inline constexpr std::string_view kVMwareSignature = "VMwareVMware";

// The registers of one backdoor call.
struct Registers {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
  uint32_t esi = 0;
  uint32_t edi = 0;
};

// The hypervisor's I/O port backdoor.
class Backdoor {
 public:
  virtual ~Backdoor() = default;
  // Gains the I/O privilege for the port; fails without it (not root).
  [[nodiscard]] virtual Status Open() = 0;
  // One call: the registers go in and come back as the hypervisor left them.
  virtual void Call(Registers& regs) = 0;
};

// The real port, through ioperm and the "in" instruction.
std::unique_ptr<Backdoor> NewIoPortBackdoor();

// The vendor signature of the processor's hypervisor leaf (0x40000000);
// empty when the processor reports no hypervisor.
std::string CpuidHypervisorSignature();

class Hypervisor {
 public:
  virtual ~Hypervisor() = default;
  // Whether the process runs in a VMware virtual machine: the hypervisor
  // leaf must name VMware (otherwise false, without any port access), then
  // the backdoor must answer its version call. An error when the port
  // cannot be used.
  [[nodiscard]] virtual Result<bool> IsVMware() = 0;
  // One guest RPC request ("info-get guestinfo.ovfEnv") and the reply as the
  // hypervisor sent it, its status first ("1 <value>", "0 No value found").
  // Refused without port access outside a VMware virtual machine.
  [[nodiscard]] virtual Result<std::string> Rpc(std::string_view request) = 0;
};

// A hypervisor over a signature source and a backdoor maker; the backdoor is
// made only once the signature has named VMware.
std::unique_ptr<Hypervisor> NewHypervisor(std::function<std::string()> signature,
                                          std::function<std::unique_ptr<Backdoor>()> backdoor);
// This machine's: CPUID and the real port.
std::unique_ptr<Hypervisor> SystemHypervisor();

}  // namespace nuvra::vmwareguest
