/*
 * Fills the node's identity and addresses in the configuration from EC2 instance tags and
 * metadata. InitConfig goes key by key and asks the tags just for keys that have no value yet,
 * through getValueFromCurrentInstanceTags. The order matters: the secondary address has to be
 * settled before node_address is derived from it, and that has to happen before the metadata
 * address is considered as a fallback. A failed tag lookup ends the load with an error naming the
 * key. The sleep and clock helpers read the waits member, which lets a caller replace real time.
 */
#include "agent/pkg/dist/cloud-provider/aws.h"

#include <thread>

#include "agent/pkg/config/config.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/aws/aws.h"
#include "agent/pkg/utils/net.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

// The node_addresses entries are lists, so a single address is wrapped as a list of one.
Value OneAddress(const std::string& address) { return Value(Value::List{Value(address)}); }

}  // namespace

const std::vector<std::string> kAwsNodeGroupTags = {"nuvra.example/node-group",
                                                    "beta.nuvra.example/node-group"};
// Tried from left to right, so MasterOrdinal counts only when the two names before it have no
// value.
const std::vector<std::string> kAwsNodeOrdinalTags = {
    "nuvra.example/node-ordinal", "beta.nuvra.example/node-ordinal", "MasterOrdinal"};
const std::vector<std::string> kAwsNodeIdentifierTags = {"nuvra.example/node-identifier"};
const std::vector<std::string> kAwsEipTags = {"nuvra.example/eip"};
const std::vector<std::string> kAwsSecondaryIPTags = {
    "nuvra.example/secondary-ip", "beta.nuvra.example/secondary-ip", "MasterPrivateIpAddress"};

// A lookup error ends the search at once instead of falling through to the next name, so a refused
// EC2 call is not mistaken for a missing tag. Running out of names is no error and gives an empty
// string.
Result<std::string> getValueFromCurrentInstanceTags(const std::vector<std::string>& tagNames) {
  for (const std::string& name : tagNames) {
    auto value = aws::GetCurrentInstanceTagValue(name);
    if (!value) return std::unexpected(value.error());
    // A tag that exists with an empty value is passed over like a missing one: an empty first tag
    // and "workers" in the second give "workers".
    if (!value->empty()) return *value;
  }
  return std::string();
}

Result<std::unique_ptr<NuvraCloudProvider>> awsCloudProviderFactory(const exe::Context& ctx,
                                                                    config::Config& config) {
  return std::make_unique<AwsNuvraCloudProvider>(ctx, config);
}

void AwsNuvraCloudProvider::sleep(Duration d) const {
  if (waits.Sleep) {
    waits.Sleep(d);
  } else {
    std::this_thread::sleep_for(d.chrono());
  }
}

// Monotonic time, so a change of the wall clock does not move a deadline computed from it.
std::chrono::steady_clock::time_point AwsNuvraCloudProvider::now() const {
  return (waits.clock != nullptr ? *waits.clock : SystemClock()).MonotonicNow();
}

Status AwsNuvraCloudProvider::InitConfig(config::Config& config) {
  logger.Debug("awsNuvraCloudProvider InitConfig");

  if (config.NodeGroup().empty()) {
    auto group = getValueFromCurrentInstanceTags(kAwsNodeGroupTags);
    if (!group) {
      return std::unexpected(
          Error::Wrap(group.error(), "Cannot initialize node_group from AWS EC2 Instance tags"));
    }
    logger.Infof("Setting node_group from EC2 instance tags: %v", *group);
    config.SetMerge(config::kNodeGroupKey, Value(*group));
  }

  // A negative ordinal means not set; 0 is a real ordinal and keeps the tags from being asked.
  if (config.NodeOrdinal() < 0) {
    auto ordinal = getValueFromCurrentInstanceTags(kAwsNodeOrdinalTags);
    if (!ordinal) {
      return std::unexpected(Error::Wrap(
          ordinal.error(), "Cannot initialize node_ordinal from AWS EC2 Instance tags"));
    }
    // Without a tag the negative value stays. A tag that is present but not a number, such as
    // "two", fails the load.
    if (!ordinal->empty()) {
      auto n = Atoi(*ordinal);
      if (!n) {
        return std::unexpected(Error::Wrap(
            n.error(), "Cannot convert node_ordinal value provided in an instance tag"));
      }
      logger.Infof("Setting node_ordinal from EC2 instance tags: %v", *n);
      config.SetMerge(config::kNodeOrdinalKey, Value(*n));
    }
  }

  if (config.NodeIdentifier().empty()) {
    auto identifier = getValueFromCurrentInstanceTags(kAwsNodeIdentifierTags);
    if (!identifier) {
      return std::unexpected(Error::Wrap(
          identifier.error(), "Cannot initialize node_identifier from AWS EC2 Instance tags"));
    }
    logger.Infof("Setting node_identifier from EC2 instance tags: %v", *identifier);
    config.SetMerge(config::kNodeIdentifierKey, Value(*identifier));
  }

  // Runs after the tag lookup, so an identifier found in a tag is already in the configuration
  // when the local file is considered.
  if (auto st = initConfigNodeIdentifierFromFile(config); !st) {
    return std::unexpected(
        Error::Wrap(st.error(), "Cannot initialize node_identifier based on a local file"));
  }

  if (config.GetString("nuvra_cloud_provider^aws^eip").empty()) {
    auto eip = getValueFromCurrentInstanceTags(kAwsEipTags);
    if (!eip) {
      return std::unexpected(
          Error::Wrap(eip.error(),
                      "Cannot initialize nuvra_cloud_provider.aws.eip from AWS EC2 Instance tags"));
    }
    if (!eip->empty()) {
      logger.Infof("Setting nuvra_cloud_provider.aws.eip from EC2 instance tags: %v", *eip);
      config.SetMerge("nuvra_cloud_provider^aws^eip", Value(*eip));
    }
  }

  if (config.GetString("nuvra_cloud_provider^secondary_ip").empty()) {
    auto secondary = getValueFromCurrentInstanceTags(kAwsSecondaryIPTags);
    if (!secondary) {
      return std::unexpected(Error::Wrap(
          secondary.error(),
          "Cannot initialize nuvra_cloud_provider.secondary_ip from AWS EC2 Instance tags"));
    }
    if (!secondary->empty()) {
      // The address ends up on a host command line and in node_address:
      // anything but a plain IPv4 address from a tag is refused.
      const utils::ParsedIPv4 ip = utils::ParseIPv4(*secondary);
      if (!ip.ip || secondary->find('/') != std::string::npos) {
        return std::unexpected(Errorf(
            "Cannot initialize nuvra_cloud_provider.secondary_ip from AWS EC2 Instance tags: "
            "%q is not an IPv4 address",
            *secondary));
      }
      logger.Infof("Setting nuvra_cloud_provider.secondary_ip from EC2 instance tags: %v",
                   *secondary);
      config.SetMerge("nuvra_cloud_provider^secondary_ip", Value(*secondary));
    }
  }

  initConfigNodeAddressFromSecondaryIP(config);

  auto metadata = aws::GetMetadata();
  if (!metadata) {
    return std::unexpected(Error::Wrap(metadata.error(), "Cannot get AWS EC2 instance metadata"));
  }
  // The result is kept unchecked here, because a failure matters only when node_address has no
  // other source.
  auto local = (*metadata)->GetMetadata("local-ipv4");
  std::string privateIP;
  if (config.GetString("node_address").empty()) {
    if (!local) {
      return std::unexpected(Error::Wrap(local.error(), "Error getting metadata 'local-ipv4'"));
    }
    privateIP = *local;
    if (!privateIP.empty()) {
      logger.Infof("Setting node_address from EC2 metadata local-ipv4: %v", privateIP);
      config.SetMerge("node_address", Value(privateIP));
    }
  } else if (local) {
    // With node_address already set, a failed lookup is tolerated: privateIP stays empty and the
    // private address list below is not written.
    privateIP = *local;
  }

  saveAddressesForAutodiscovery(config);

  if (!privateIP.empty()) {
    logger.Debugf("Setting node_addresses.nuvra_aws_cloud_provider_private_ip: %v", privateIP);
    config.SetMerge("node_addresses^nuvra_aws_cloud_provider_private_ip", OneAddress(privateIP));
  }

  const std::string eip = config.GetString("nuvra_cloud_provider^aws^eip");
  // A configured Elastic IP is published as the public address without asking the metadata, since
  // the address may not be attached to the instance yet at this point.
  if (!eip.empty()) {
    logger.Debugf("Setting node_addresses.nuvra_aws_cloud_provider_public_eip: %v", eip);
    config.SetMerge("node_addresses^nuvra_aws_cloud_provider_public_eip", OneAddress(eip));
    logger.Debugf("Setting node_addresses.nuvra_aws_cloud_provider_public_ip: %v", eip);
    config.SetMerge("node_addresses^nuvra_aws_cloud_provider_public_ip", OneAddress(eip));
  } else if (auto pub = (*metadata)->GetMetadata("public-ipv4"); pub && !pub->empty()) {
    logger.Debugf(
        "Setting node_addresses.nuvra_aws_cloud_provider_public_ip from EC2 metadata public-ipv4: "
        "%v",
        *pub);
    config.SetMerge("node_addresses^nuvra_aws_cloud_provider_public_ip", OneAddress(*pub));
  }
  return OkStatus();
}

}  // namespace nuvra::cloud_provider
