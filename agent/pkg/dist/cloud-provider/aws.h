#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/dist/cloud-provider/common.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "platform/awsapi/ec2.h"

namespace nuvra::cloud_provider {

// One device of the NVMe listing.
struct NvmeDev {
  std::string SerialNumber;
  std::string DevicePath;
};

// The tag names tried, in order, for each key; the first tag with a value
// wins.
extern const std::vector<std::string> kAwsNodeGroupTags;
extern const std::vector<std::string> kAwsNodeOrdinalTags;
extern const std::vector<std::string> kAwsNodeIdentifierTags;
extern const std::vector<std::string> kAwsEipTags;
extern const std::vector<std::string> kAwsSecondaryIPTags;

// AWS: identity and addresses from the instance's tags and metadata, a
// master's etcd data on its own EBS volume found by tags, a stable
// secondary private address and an Elastic IP.
class AwsNuvraCloudProvider : public CommonNuvraCloudProvider {
 public:
  using CommonNuvraCloudProvider::CommonNuvraCloudProvider;

  [[nodiscard]] Status InitConfig(config::Config& config) override;
  [[nodiscard]] Status InitInstance() override;
  [[nodiscard]] Status SeederInitInstance() override;
  [[nodiscard]] Status SeederInitPersistence() override;

  // Attaches the master volume and mounts it at etcd_storage^path.
  [[nodiscard]] Status preparePersistentStore();
  // The device of the master volume once the kernel shows it; empty when
  // no volume is to be mounted.
  [[nodiscard]] Result<std::string> attachEbs();

  // One step of bringing volume to instance: the attachment to this
  // instance (when there is one) and whether it is complete. Not attached
  // and no error: wait and look again.
  struct AttachStep {
    std::optional<awsapi::VolumeAttachment> Attachment;
    bool Attached = false;
  };
  [[nodiscard]] Result<AttachStep> attachVolume(const awsapi::Instance& instance,
                                                const awsapi::Volume& volume,
                                                const std::string& deviceName);
  [[nodiscard]] Result<awsapi::Volume> describeSingleVolume(const std::string& volumeID);
  // The NVMe device whose serial is the volume id; empty while it is not
  // visible.
  [[nodiscard]] Result<std::string> findNvmeDevice(const std::string& volumeID);

  [[nodiscard]] Status disableSourceDestinationCheck();
  [[nodiscard]] Status assignStablePrivateIP();
  [[nodiscard]] Status attachEip();

  // The pauses of the waits for the volume, its device and the Elastic IP.
  // An attachment or a device that does not show up within Bound fails the
  // step instead of holding the agent's start-up for ever.
  struct Waits {
    Duration Poll{10 * Duration::kSecond};
    Duration Bound{30 * Duration::kMinute};
    std::function<void(Duration)> Sleep;  // empty: the real one
    const Clock* clock = nullptr;         // null: the system's
  };
  Waits waits;

 private:
  void sleep(Duration d) const;
  std::chrono::steady_clock::time_point now() const;
  // The device wait on an attachment to this instance.
  [[nodiscard]] Result<std::string> waitForDevice(const awsapi::VolumeAttachment& attachment,
                                                  std::chrono::steady_clock::time_point deadline);
};

// The tag value of the first name that has one; empty when none has.
[[nodiscard]] Result<std::string> getValueFromCurrentInstanceTags(
    const std::vector<std::string>& tagNames);

// The devices of `nvme list -o json`: {"Devices": [{"SerialNumber",
// "DevicePath"}]}, keys in any letter case; a field of another type is an
// error naming it.
[[nodiscard]] Result<std::vector<NvmeDev>> parseNvmeListJSONOutput(std::string_view text);
// The device of the line of a text NVMe listing that names serial.
std::optional<NvmeDev> parseNvmeListTextOutput(std::string_view listing, std::string_view serial);

[[nodiscard]] Result<std::unique_ptr<NuvraCloudProvider>> awsCloudProviderFactory(
    const exe::Context& ctx, config::Config& config);

}  // namespace nuvra::cloud_provider
