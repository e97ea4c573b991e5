#pragma once

#include <re2/re2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/pkg/exe/context.h"
#include "base/error.h"

namespace nuvra::config {
class Config;
}

// Everything that differs between the kinds of infrastructure a node runs on
// (AWS, Azure, Compute Engine, vCloud Director, vSphere, bare metal) when an
// instance is brought up. The provider is chosen by
// "nuvra_cloud_provider^type".
namespace nuvra::cloud_provider {

// One provider. A new one is made at every lookup and dropped after the
// call: whatever must last between calls lives in the configuration, on
// disk or in the cloud itself. Every operation runs on the caller's thread.
class NuvraCloudProvider {
 public:
  virtual ~NuvraCloudProvider() = default;

  // Runs inside a configuration load on the configuration being loaded
  // (not the provider's own): fills identity and address keys that the
  // configuration leaves unset, each with SetMerge. The first failure ends
  // the load.
  [[nodiscard]] virtual Status InitConfig(config::Config& config) = 0;
  // The agent's one-time preparation of the instance while the marker
  // "box.properties" is missing. Writing that marker is its last step,
  // reached only when everything before succeeded; every step accepts
  // what an earlier, interrupted run left behind.
  [[nodiscard]] virtual Status InitInstance() = 0;
  // The seeder's instance step, repeated every cycle until it once
  // succeeds.
  [[nodiscard]] virtual Status SeederInitInstance() = 0;
  // The seeder's storage step for masters with the "nuvraagent" secret
  // store, repeated every cycle until it once succeeds.
  [[nodiscard]] virtual Status SeederInitPersistence() = 0;
};

// Makes a provider that runs its commands through ctx and reads config at
// instance time. config must outlive the provider.
using NuvraCloudProviderFactory = std::function<Result<std::unique_ptr<NuvraCloudProvider>>(
    const exe::Context& ctx, config::Config& config)>;

// The provider types and their factories; filled once, read-only after.
const std::map<std::string, NuvraCloudProviderFactory, std::less<>>& cloudProviderFactories();

// The provider named by "nuvra_cloud_provider^type" of config, looked up
// exactly as written (no trimming, no case folding), made by its factory
// with ctx and config. The factory's failure comes back unchanged; an
// unknown type is logged at ERROR and fails with
// "Unknown nuvra_cloud_provider.type '<type>'".
[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> GetNuvraCloudProvider(
    const exe::Context& ctx, config::Config& config);

// The initializer callback of configuration loads: the provider of the
// configuration being loaded, on a command runner of its own with the
// default settings, runs InitConfig on that configuration.
[[nodiscard]] Status ConfigInitializer(config::Config& config);

// One line of the one-line IPv4 listing of `ip -o -4 addr`: group 1 is the
// interface, group 2 the address with its prefix length.
const RE2& ipAddrLineRegexp();
// Interface names that may carry the stable secondary address.
const RE2& secondaryInterfaceRegexp();
// A valid node identifier: 1 to 253 characters, a letter or digit first,
// then letters, digits, "-" and ".".
const RE2& nodeIdentifierRegexp();

}  // namespace nuvra::cloud_provider
