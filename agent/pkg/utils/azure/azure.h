#pragma once

#include "agent/pkg/utils/os_abstraction.h"

// What the agent knows of the Azure virtual machine it runs on.
namespace nuvra::azure {

// The configuration file of the Azure guest agent.
inline constexpr const char* kWaagentConfPath = "/etc/waagent.conf";

// Whether the host is an Azure VM: true unless kWaagentConfPath is reported
// as not existing. A status query that fails for another reason (say,
// permission denied) counts as Azure: the file is evidently there. os
// replaces the file operations (null: the operating system's).
bool IsAzureCloud(const utils::OSAbstraction* os = nullptr);

}  // namespace nuvra::azure
