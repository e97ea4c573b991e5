#pragma once

#include <cstdint>
#include <string>

#include "base/value.h"
#include "platform/yaml/yaml.h"

// Shared by the master and worker tests: the discovery file a peer master
// would have uploaded.
namespace nuvra::secrets {

// privateIp, when given, is announced under the node address group `group`.
inline std::string discoveryFile(int64_t masterNumber, const std::string& ip,
                                 const std::string& privateIp = "",
                                 const std::string& group = "private") {
  Value::Map groups;
  if (!privateIp.empty()) groups[group] = Value(Value::List{Value(privateIp)});
  Value::Map doc;
  doc["master_number"] = Value(masterNumber);
  doc["node_address_ip"] = Value(ip);
  doc["node_addresses"] = Value(std::move(groups));
  return yaml::Write(Value(std::move(doc)));
}

}  // namespace nuvra::secrets
