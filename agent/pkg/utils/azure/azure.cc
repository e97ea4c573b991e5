/*
 * Tells an Azure host by the status of one file, without reading its content.
 */
#include "agent/pkg/utils/azure/azure.h"

namespace nuvra::azure {

bool IsAzureCloud(const utils::OSAbstraction* os) {
  const utils::OSAbstraction files = utils::Safe(os);
  auto info = files.OSStat(kWaagentConfPath);
  return info || !info.error().Is(ErrorKind::kNotExist);
}

}  // namespace nuvra::azure
