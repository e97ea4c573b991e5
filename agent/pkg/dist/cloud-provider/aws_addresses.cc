/*
 * Gives a master its stable addresses: a secondary private IP, assigned to the network interface
 * in EC2 and then added to the host's device, and an Elastic IP. SeederInitInstance runs both
 * steps and joins their errors. Each step first looks at the present state and returns early when
 * the address is already in place, so it can be repeated on every start. The private address step
 * needs the host listing before it touches EC2, because device and prefix length come from there.
 * Switching off the source/destination check is a separate call.
 */
#include <re2/re2.h>

#include <map>
#include <vector>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/aws/aws.h"
#include "agent/pkg/utils/net.h"
#include "common/pkg/util/errors.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

}  // namespace

Status AwsNuvraCloudProvider::SeederInitInstance() {
  // Workers, and masters with another secret provider, succeed here without a single AWS call.
  if (!cfg_.IsMaster() || cfg_.SecretProviderType() != "nuvraagent") {
    return OkStatus();
  }
  // Both steps run before either result is looked at, so a failed private address does not keep
  // the Elastic IP from being attached, and both failures are reported.
  const Status assigned = assignStablePrivateIP();
  const Status eip = attachEip();
  return util::ToStatus(util::AppendErrors(assigned, eip));
}

// EC2 drops traffic that is neither from nor to the instance's own addresses while this check is
// on, which stops an instance from forwarding packets for others.
Status AwsNuvraCloudProvider::disableSourceDestinationCheck() {
  auto identity = aws::GetInstanceIdentity();
  if (!identity) return std::unexpected(identity.error());
  auto ec2 = aws::GetEc2();
  if (!ec2) return std::unexpected(ec2.error());
  if (auto st = (*ec2)->ModifyInstanceSourceDestCheck(identity->InstanceID, false); !st) {
    return std::unexpected(
        logger.Errorf("Error in ModifyInstanceAttribute (SourceDestCheck): %v", st.error()));
  }
  return OkStatus();
}

Status AwsNuvraCloudProvider::attachEip() {
  const std::string eip = cfg_.GetString("nuvra_cloud_provider^aws^eip");
  if (eip.empty()) return OkStatus();
  auto identity = aws::GetInstanceIdentity();
  if (!identity) return std::unexpected(identity.error());
  logger.Info("Attaching EIP: " + eip + " ...");
  // Each round describes the address anew, so a retry acts on its current owner and association
  // rather than on the answer from before the pause.
  for (;;) {
    auto ec2 = aws::GetEc2();
    if (!ec2) return std::unexpected(ec2.error());
    auto addresses = (*ec2)->DescribeAddresses({eip});
    if (!addresses) {
      return std::unexpected(
          logger.Errorf("Error in DescribeAddresses (EIP): %v", addresses.error()));
    }
    if (addresses->empty()) {
      return std::unexpected(
          logger.Errorf("DescribeAddresses for EIP %s returned no results", eip));
    }
    const awsapi::Address& a = addresses->front();
    logger.Info("EIP AllocationId: " + a.AllocationID + ", AssociationId: " + a.AssociationID +
                ", InstanceId: " + a.InstanceID);
    // This is the way out on a repeated start, and also when an earlier round's association has
    // taken effect in the meantime.
    if (a.InstanceID == identity->InstanceID) {
      logger.Infof("EIP %s is already attached to instance %s", eip, a.InstanceID);
      return OkStatus();
    }
    // An address held elsewhere is released first; a free one has no association id and goes
    // straight to the association.
    if (!a.AssociationID.empty()) {
      if (auto st = (*ec2)->DisassociateAddress(a.AssociationID); !st) {
        return std::unexpected(logger.Errorf("Error in DisassociateAddress: %v", st.error()));
      }
    }
    auto association = (*ec2)->AssociateAddress(identity->InstanceID, a.AllocationID);
    if (!association) {
      return std::unexpected(logger.Errorf("Error in AssociateAddress: %v", association.error()));
    }
    // An answer without an association id is not taken as success: the loop pauses and looks
    // again.
    if (!association->empty()) {
      logger.Info("EIP Attached");
      return OkStatus();
    }
    logger.Info("EIP not attached, will retry in 10 seconds");
    sleep(waits.Poll);
  }
}

Status AwsNuvraCloudProvider::assignStablePrivateIP() {
  const std::string secondary = cfg_.GetString("nuvra_cloud_provider^secondary_ip");
  if (secondary.empty()) return OkStatus();
  // The address goes onto a host command line: only a plain IPv4 address.
  if (!utils::ParseIPv4(secondary).ip || secondary.find('/') != std::string::npos) {
    return std::unexpected(
        logger.Errorf("nuvra_cloud_provider.secondary_ip %q is not an IPv4 address", secondary));
  }
  auto metadata = aws::GetMetadata();
  if (!metadata) return std::unexpected(metadata.error());
  auto local = (*metadata)->GetMetadata("local-ipv4");
  // An empty answer has to be refused too, since the primary address is what identifies the local
  // device below.
  if (!local || local->empty()) {
    const Error cause = local ? Error("empty answer") : local.error();
    return std::unexpected(logger.Errorf("Error getting metadata 'local-ipv4': %v", cause));
  }
  const std::string primary = *local;
  // The instance already owns its primary address, so there is nothing to assign or add.
  if (primary == secondary) return OkStatus();

  const exe::Output listing = ctx_.Execute(exe::Bash{.Script = "ip -o -4 address show"});
  if (listing.Err) return std::unexpected(*listing.Err);

  const RE2 localAddress("^" + RE2::QuoteMeta(primary) + R"(/(\d+)$)");
  std::map<std::string, std::vector<std::string>> byInterface;
  std::string device, prefix;
  std::string_view rest = listing.Stdout;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still handled: substr has taken all of it, and rest becomes
    // empty to end the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string name, address;
    if (!RE2::PartialMatch(line, ipAddrLineRegexp(), &name, &address)) continue;
    // Loopback addresses and interfaces whose whole name does not fit the pattern, such as a
    // bridge br0, cannot become the target device.
    if (address.starts_with("127.") || !RE2::FullMatch(name, secondaryInterfaceRegexp())) {
      continue;
    }
    // All addresses of the device are kept, because the check before "ip addr add" needs the
    // secondary ones as well.
    byInterface[name].push_back(address);
    std::string length;
    if (RE2::FullMatch(address, localAddress, &length)) {
      // With two candidates the right device cannot be told, so the step stops before anything is
      // changed.
      if (!device.empty()) {
        return std::unexpected(
            logger.Errorf("Multiple network devices (e.g. %s and %s) are associated with the "
                          "instance local IP %s",
                          device, name, primary));
      }
      device = name;
      prefix = length;
    }
  }
  if (device.empty() || prefix.empty() || byInterface.empty()) {
    return std::unexpected(
        logger.Error("Local IP network device and/or netmask cannot be identified"));
  }
  logger.Debugf("Local IP device %s and local IP netmask %s identified", device, prefix);

  auto mac = (*metadata)->GetMetadata("mac");
  if (!mac) return std::unexpected(logger.Errorf("Error getting metadata 'mac': %v", mac.error()));
  auto ec2 = aws::GetEc2();
  if (!ec2) return std::unexpected(ec2.error());
  // The MAC address from the metadata ties the instance to its interface in EC2.
  auto interfaces = (*ec2)->DescribeNetworkInterfaces({{"mac-address", {*mac}}});
  if (!interfaces) {
    return std::unexpected(
        logger.Errorf("Error in DescribeNetworkInterfaces: %v", interfaces.error()));
  }
  // The address list is optional in the answer. A missing one is an error rather than "no
  // addresses", and the loop below dereferences it.
  if (interfaces->empty() || !interfaces->front().PrivateIPAddresses ||
      interfaces->front().NetworkInterfaceID.empty()) {
    return std::unexpected(logger.Error("Incorrect network interface structure returned"));
  }
  const awsapi::NetworkInterface& eni = interfaces->front();
  bool assigned = false;
  for (const auto& ni : *interfaces) assigned = assigned || ni.PrivateIPAddress == secondary;
  for (const auto& a : *eni.PrivateIPAddresses) {
    assigned = assigned || a.PrivateIPAddress == secondary;
  }
  if (!assigned) {
    logger.Info("assigning secondary ip " + secondary + " to ENI " + eni.NetworkInterfaceID);
    // The false is the AllowReassignment flag: EC2 is asked not to take the address away from
    // another interface.
    if (auto st = (*ec2)->AssignPrivateIPAddresses(eni.NetworkInterfaceID, {secondary}, false);
        !st) {
      return std::unexpected(logger.Errorf("Error in AssignPrivateIpAddresses: %v", st.error()));
    }
  }

  for (const std::string& address : byInterface[device]) {
    if (address.starts_with(secondary + "/")) {
      logger.Debugf("Secondary IP address %s is already assigned to network device %s", secondary,
                    device);
      return OkStatus();
    }
  }
  // An argument vector: the interface name comes from the host's listing,
  // and a failure to add the address must not pass for success.
  const exe::Output add = ctx_.Execute(
      exe::Cmd{.Args = {"ip", "addr", "add", "dev", device, secondary + "/" + prefix}});
  if (add.Err) {
    return std::unexpected(logger.Errorf("Cannot add secondary IP %s/%s to network device %s: %v",
                                         secondary, prefix, device, *add.Err));
  }
  return OkStatus();
}

}  // namespace nuvra::cloud_provider
