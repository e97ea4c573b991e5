#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/awsapi/service.h"

// The EC2 Query API: the operations the agent needs, each one signed POST
// with the form-encoded parameters and an XML answer.
namespace nuvra::awsapi {

struct Tag {
  std::string Key;
  std::string Value;
};

struct EbsInstanceBlockDevice {
  std::string VolumeID;
  std::string Status;
};

struct InstanceBlockDeviceMapping {
  std::string DeviceName;
  std::optional<EbsInstanceBlockDevice> Ebs;
};

struct Instance {
  std::string InstanceID;
  std::string AvailabilityZone;  // of the placement
  std::string PrivateDNSName;
  std::string PrivateIPAddress;
  std::string State;  // "running", "stopped", ...
  std::vector<InstanceBlockDeviceMapping> BlockDeviceMappings;
  std::vector<Tag> Tags;
};

struct Reservation {
  std::string ReservationID;
  std::vector<Instance> Instances;
};

// An Elastic IP; absent fields are empty.
struct Address {
  std::string PublicIP;
  std::string AllocationID;
  std::string AssociationID;
  std::string InstanceID;
  std::string NetworkInterfaceID;
  std::string PrivateIPAddress;
  std::string Domain;
};

struct NetworkInterfacePrivateIPAddress {
  std::string PrivateIPAddress;
  bool Primary = false;
};

struct NetworkInterface {
  std::string NetworkInterfaceID;
  std::string MacAddress;
  std::string PrivateIPAddress;
  // Absent when the answer carries no list at all.
  std::optional<std::vector<NetworkInterfacePrivateIPAddress>> PrivateIPAddresses;
};

struct VolumeAttachment {
  std::string VolumeID;
  std::string InstanceID;
  std::string Device;
  std::string State;  // "attaching", "attached", "detaching", "detached"
};

struct Volume {
  std::string VolumeID;
  std::string AvailabilityZone;
  std::string State;  // "creating", "available", "in-use", "deleting", "deleted", "error"
  int64_t Size = 0;   // GiB
  std::vector<VolumeAttachment> Attachments;
  std::vector<Tag> Tags;
};

struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

inline constexpr const char* kEc2APIVersion = "2016-11-15";

class Ec2Client {
 public:
  // options.SigningName is set to "ec2".
  explicit Ec2Client(ServiceOptions options);

  [[nodiscard]] Result<std::vector<Reservation>> DescribeInstances(
      const std::vector<std::string>& instanceIDs);
  [[nodiscard]] Status ModifyInstanceSourceDestCheck(const std::string& instanceID, bool value);
  [[nodiscard]] Result<std::vector<Address>> DescribeAddresses(
      const std::vector<std::string>& publicIPs);
  [[nodiscard]] Status DisassociateAddress(const std::string& associationID);
  // The new association's id (empty when the answer names none).
  [[nodiscard]] Result<std::string> AssociateAddress(const std::string& instanceID,
                                                     const std::string& allocationID);
  [[nodiscard]] Result<std::vector<NetworkInterface>> DescribeNetworkInterfaces(
      const std::vector<Filter>& filters);
  [[nodiscard]] Status AssignPrivateIPAddresses(const std::string& networkInterfaceID,
                                                const std::vector<std::string>& addresses,
                                                bool allowReassignment);
  [[nodiscard]] Result<std::vector<Volume>> DescribeVolumes(
      const std::vector<std::string>& volumeIDs, const std::vector<Filter>& filters);
  [[nodiscard]] Result<VolumeAttachment> AttachVolume(const std::string& instanceID,
                                                      const std::string& volumeID,
                                                      const std::string& device);

  const ServiceOptions& options() const { return service_.options(); }

 private:
  using Params = std::vector<std::pair<std::string, std::string>>;
  // The body of a successful answer.
  [[nodiscard]] Result<std::string> call(const std::string& action, Params params);

  ServiceClient service_;
};

// The error of an EC2 answer: <Response><Errors><Error><Code>.
ApiError ParseEc2Error(const http::Response& response);

}  // namespace nuvra::awsapi
