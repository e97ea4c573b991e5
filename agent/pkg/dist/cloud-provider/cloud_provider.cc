/*
 * Maps the configured provider type to a factory and runs the chosen provider's InitConfig during
 * a configuration load. ConfigInitializer calls GetNuvraCloudProvider, which finds the factory in
 * a fixed table, and the provider is dropped once InitConfig returns. The shared patterns and the
 * table are built on first use and not changed afterwards.
 */
#include "agent/pkg/dist/cloud-provider/cloud_provider.h"

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "agent/pkg/dist/cloud-provider/azure.h"
#include "agent/pkg/dist/cloud-provider/bare.h"
#include "agent/pkg/dist/cloud-provider/gce.h"
#include "agent/pkg/dist/cloud-provider/vcd.h"
#include "agent/pkg/dist/cloud-provider/vsphere.h"
#include "agent/pkg/log/log.h"
#include "base/format.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

}  // namespace

const std::map<std::string, NuvraCloudProviderFactory, std::less<>>& cloudProviderFactories() {
  static const std::map<std::string, NuvraCloudProviderFactory, std::less<>> table = {
      {"aws", awsCloudProviderFactory},
      {"azure", azureCloudProviderFactory},
      {"bare", bareNuvraCloudProviderFactory},
      {"gce", googleCloudProviderFactory},
      {"vcd", vcdNuvraCloudProviderFactory},
      {"vsphere", vsphereCloudProviderFactory},
  };
  return table;
}

Result<std::unique_ptr<NuvraCloudProvider>> GetNuvraCloudProvider(const exe::Context& ctx,
                                                                  config::Config& config) {
  const std::string type = config.GetString("nuvra_cloud_provider^type");
  const auto& table = cloudProviderFactories();
  auto row = table.find(type);
  if (row == table.end()) {
    return std::unexpected(logger.Errorf("Unknown nuvra_cloud_provider.type '%s'", type));
  }
  logger.Debugf("Found cloud provider of type %s", type);
  // The factory may still fail for a known type, for example when it needs credentials or an API
  // URL at construction.
  return row->second(ctx, config);
}

Status ConfigInitializer(config::Config& config) {
  // A runner of our own: the load may run before the process-wide one is
  // set up, and must not depend on how a command configured it.
  const exe::Context ctx = exe::NewContext();
  auto provider = GetNuvraCloudProvider(ctx, config);
  if (!provider) return std::unexpected(provider.error());
  return (*provider)->InitConfig(config);
}

const RE2& ipAddrLineRegexp() {
  static const RE2 re(R"(^\s*\d+:\s*([^\s]+)\s+inet\s+(\d+\.\d+\.\d+\.\d+/\d+)($|\s))");
  return re;
}

const RE2& secondaryInterfaceRegexp() {
  // The start anchor keeps out names such as "veth12ab" that merely contain "eth".
  static const RE2 re("^(eth|ens).*$");
  return re;
}

const RE2& nodeIdentifierRegexp() {
  // One leading character plus up to 252 more gives the limit of 253.
  static const RE2 re("^[0-9A-Za-z][0-9A-Za-z-.]{0,252}$");
  return re;
}

}  // namespace nuvra::cloud_provider
