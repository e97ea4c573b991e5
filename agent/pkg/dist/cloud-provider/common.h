#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/cloud-provider/cloud_provider.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"

namespace nuvra::config {
class Config;
}

namespace nuvra::cloud_provider {

// The steps every provider shares. Configuration-time steps work on the
// configuration handed to InitConfig.

// node_address takes nuvra_cloud_provider^secondary_ip when it is empty.
void initConfigNodeAddressFromSecondaryIP(config::Config& config);
// Records the secondary address as the one-element list
// node_addresses^nuvra_secondary_ip, whatever node_address holds.
void saveAddressesForAutodiscovery(config::Config& config);
// Fills an empty node_identifier from the node's identifier file; a file
// that is missing or holds no valid identifier gets a new one first.
[[nodiscard]] Status initConfigNodeIdentifierFromFile(config::Config& config);
// A random version 4 UUID in lower case.
std::string generateNodeIdentifier();
bool nodeIdentifierValid(std::string_view identifier);

// A decimal integer with an optional sign, with Go's strconv.Atoi messages
// ("strconv.Atoi: parsing "x": invalid syntax").
[[nodiscard]] Result<int64_t> Atoi(const std::string& s);

// Where a cloud's InitConfig finds the node's identity: the value of the
// first of some tag (or label) names that the instance carries, the names
// for each key, and the instance's private address.
struct InstanceIdentitySource {
  std::function<Result<std::string>(const std::vector<std::string>& keys)> tagValue;
  std::vector<std::string> nodeGroupKeys;
  std::vector<std::string> nodeOrdinalKeys;
  std::vector<std::string> nodeIdentifierKeys;
  std::vector<std::string> secondaryIPKeys;
  // The context of a failed node identifier lookup.
  std::string nodeIdentifierContext;
  std::function<Result<std::string>()> privateIP;
};

// The identity steps of a cloud's InitConfig, each only for a key the
// configuration leaves unset: node_group (set even to an empty tag value),
// node_ordinal (an empty value leaves it), node_identifier from the tags
// and then from the node's identifier file, the secondary address,
// node_address from it or else from the private address, and the address
// list for autodiscovery.
[[nodiscard]] Status initConfigFromInstance(config::Config& config,
                                            const InstanceIdentitySource& source);

// The base of every provider: the command runner its shell steps run
// through and the configuration it reads at instance time.
class CommonNuvraCloudProvider : public NuvraCloudProvider {
 public:
  // config must outlive the provider.
  CommonNuvraCloudProvider(const exe::Context& ctx, config::Config& config);

  // Nothing to do on the instance for the seeder.
  [[nodiscard]] Status SeederInitInstance() override;

  // Mounts a master's etcd data device at etcd_storage^path through the
  // mount script, formatting it only when it holds no file system. A device
  // already mounted there is success without further action, so a second
  // run (of the agent or the seeder on the same boot) changes nothing.
  [[nodiscard]] Status mountPrepareEtcdStorage(const std::string& device);
  // Writes the empty marker <safe_config_dir>/box.properties (0644). The
  // last step of every InitInstance.
  [[nodiscard]] Status markConfigurationComplete();

  // File operations of the provider's own writes (empty members: the
  // operating system's); tests replace them to fail a write.
  utils::OSAbstraction os;

 protected:
  exe::Context ctx_;
  config::Config& cfg_;
};

}  // namespace nuvra::cloud_provider
