#pragma once

#include "agent/pkg/utils/os_abstraction.h"

// What the agent knows of the AWS instance it runs on.
namespace nuvra::aws {

// The file whose content starts with "ec2" on EC2 instances of the Xen
// generation.
inline constexpr const char* kHypervisorUUIDPath = "/sys/hypervisor/uuid";

// Whether the host is an EC2 instance: kHypervisorUUIDPath can be read and
// begins with the lower-case letters "ec2". A missing or unreadable file
// means false. os replaces the file operations (null: the operating
// system's).
bool IsAWSCloud(const utils::OSAbstraction* os = nullptr);

}  // namespace nuvra::aws
