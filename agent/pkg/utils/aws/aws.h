#pragma once

#include <memory>
#include <string>

#include "agent/pkg/utils/os_abstraction.h"
#include "base/error.h"
#include "platform/awsapi/credentials.h"
#include "platform/awsapi/ec2.h"
#include "platform/awsapi/ecr.h"
#include "platform/awsapi/metadata.h"
#include "platform/awsapi/s3.h"

// What the agent knows of the AWS instance it runs on, and the process-wide
// AWS clients: the metadata service, EC2 and S3 in the instance's region.
// Each client and the instance's description are made on the first
// successful call and kept for the life of the process; a failure keeps
// nothing, so the next call tries again.
namespace nuvra::aws {

// The file whose content starts with "ec2" on EC2 instances of the Xen
// generation.
inline constexpr const char* kHypervisorUUIDPath = "/sys/hypervisor/uuid";
// The firmware's marks on Nitro instances, which have no hypervisor file:
// the vendor "Amazon EC2" and a product UUID beginning with "ec2" (in
// either letter case).
inline constexpr const char* kDMISysVendorPath = "/sys/devices/virtual/dmi/id/sys_vendor";
inline constexpr const char* kDMIProductUUIDPath = "/sys/devices/virtual/dmi/id/product_uuid";

// Whether the host is an EC2 instance: kHypervisorUUIDPath can be read and
// begins with the lower-case letters "ec2", or the firmware names the
// vendor "Amazon EC2" and its product UUID (when it can be read) begins
// with "ec2" in either case. Anything missing or unreadable means false.
// os replaces the file operations (null: the operating system's).
bool IsAWSCloud(const utils::OSAbstraction* os = nullptr);

// Where the clients send their requests; empty URLs mean AWS's own
// endpoints (EC2, S3 and ECR of the instance's or the given region).
struct Options {
  std::string MetadataURL = awsapi::kMetadataEndpoint;
  std::string EC2URL;
  std::string S3URL;
  std::string ECRURL;
  awsapi::Timing Time;
  // The default keys of the clients; null: the environment's (read through
  // Getenv, null: the process's own), then the instance role's.
  std::shared_ptr<awsapi::CredentialsProvider> Credentials;
  awsapi::EnvCredentialsProvider::Getenv Getenv;
};

// Replaces the options and forgets every kept client and description.
void SetOptions(Options options);

[[nodiscard]] Result<std::shared_ptr<awsapi::MetadataClient>> GetMetadata();
[[nodiscard]] Result<awsapi::InstanceIdentityDocument> GetInstanceIdentity();
[[nodiscard]] Result<std::shared_ptr<awsapi::Ec2Client>> GetEc2();
[[nodiscard]] Result<std::shared_ptr<awsapi::S3Client>> GetS3();
// This instance's EC2 description, read once per process.
[[nodiscard]] Result<awsapi::Instance> GetCurrentInstance();
// The value of the instance's first tag named exactly tagName that has a
// value; empty (and no error) when there is none.
[[nodiscard]] Result<std::string> GetCurrentInstanceTagValue(const std::string& tagName);

// A parsed ECR registry address.
struct NuvraEcrDesc {
  std::string RegistryID;
  std::string RepositoryName;  // the escaped path without its first character
  std::string RepositoryURL;   // the whole address as parsed
  std::string Region;
};

// Reads "<registry id>.dkr.ecr.<region>.amazonaws.com[:port][/path]" (or
// ".amazonaws.com.cn" in the China partition), "https://" assumed when no
// scheme is given.
[[nodiscard]] Result<NuvraEcrDesc> NewEcrDesc(const std::string& address);

// The first ECR authorisation of the registry in region, asked for with
// the given keys when both are set, else with the default ones. Nothing is
// kept: every call asks ECR.
[[nodiscard]] Result<awsapi::AuthorizationData> GenerateAwsEcrToken(
    const std::string& registryID, const std::string& accessKeyID,
    const std::string& secretAccessKey, const std::string& region);

}  // namespace nuvra::aws
