#include "agent/pkg/utils/aws/aws.h"

namespace nuvra::aws {

bool IsAWSCloud(const utils::OSAbstraction* os) {
  const utils::OSAbstraction files = utils::Safe(os);
  auto content = files.IoutilReadFile(kHypervisorUUIDPath);
  return content && content->starts_with("ec2");
}

}  // namespace nuvra::aws
