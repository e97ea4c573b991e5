/*
 * Prepares an AWS instance at boot and, on a master, finds the etcd EBS volume, attaches it and
 * turns it into a local device path to mount. attachEbs picks the volume by configured path, by
 * the instance's block device mapping or by tags. It then repeats attachVolume on fresh volume
 * descriptions until EC2 reports the attachment. waitForDevice takes over under the same deadline,
 * because the device can show up later and under another name than the one requested. An empty
 * string as a result means "nothing yet" or "nothing to do", whereas an error ends the whole
 * attempt.
 */
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/cloud-provider/aws.h"
#include "agent/pkg/log/log.h"
#include "agent/pkg/utils/aws/aws.h"
#include "base/strings.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::cloud_provider {
namespace {

const log::Logger logger = log::New("cloud-provider");

// The volume ID without its hyphens completes the link name: vol-0123456789abcdef0 gives
// nvme-Amazon_Elastic_Block_Store_vol0123456789abcdef0.
constexpr const char* kNvmeByIDPrefix = "/dev/disk/by-id/nvme-Amazon_Elastic_Block_Store_";

// Volume states that end the attempt at once. "creating" is not among them, since attachVolume
// waits that one out.
bool IsTerminal(const std::string& state) {
  return state == "deleting" || state == "deleted" || state == "error";
}

}  // namespace

Result<std::vector<NvmeDev>> parseNvmeListJSONOutput(std::string_view text) {
  const auto j = json::Parse(text);
  if (!j || !j->is_object()) return std::unexpected(Error("nvme list output is not a JSON object"));
  // Keys match in any letter case, so "serialnumber" and "DEVICEPATH" are read as well. A missing
  // or null "Devices" gives an empty list, not an error.
  const json::Fields f(*j, "nvme list", {.AnyCase = true});
  std::vector<NvmeDev> out;
  for (const json::Fields& d : f.Objects("Devices")) {
    out.push_back({d.Text("SerialNumber"), d.Text("DevicePath")});
  }
  // Fields remembers a type mismatch, including one inside a device object, instead of reporting
  // it at the read. The check therefore has to come after the loop; before it, entries with a
  // wrong type would pass as results.
  if (!f.ok()) return std::unexpected(Error::Wrap(f.status().error(), "nvme list output"));
  return out;
}

// Finds the first line where the serial stands as a whole word after a device path. An empty
// serial is turned away first, because the pattern would then match on blanks alone.
std::optional<NvmeDev> parseNvmeListTextOutput(std::string_view listing, std::string_view serial) {
  if (serial.empty()) return std::nullopt;
  // The path may contain spaces: "  /dev/my disk   vol01 x" with serial vol01 gives "/dev/my
  // disk". The closing (\s|$) keeps vol01 from matching vol01ff, and QuoteMeta makes a dot or
  // other metacharacter in the serial literal.
  const RE2 line(R"(^\s*(\S|(\S.*\S))\s+)" + RE2::QuoteMeta(serial) + R"((\s|$))");
  // Each line is matched by itself: ^ anchors only at the start of the text given to RE2, and \s
  // would also run across a newline.
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    const std::string_view one = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    std::string device;
    if (RE2::PartialMatch(one, line, &device) && !device.empty()) {
      return NvmeDev{std::string(serial), device};
    }
  }
  return std::nullopt;
}

// The steps run in order and the first failure stops them, so the configuration is marked complete
// only after all the others succeeded, on a master including the etcd storage.
Status AwsNuvraCloudProvider::InitInstance() {
  if (auto st = disableSourceDestinationCheck(); !st) return st;
  if (cfg_.IsMaster()) {
    if (auto st = assignStablePrivateIP(); !st) return st;
    if (auto st = preparePersistentStore(); !st) return st;
  }
  if (auto st = attachEip(); !st) return st;
  return markConfigurationComplete();
}

// Goes through the same storage path as InitInstance, but only on a master whose secret provider
// is "nuvraagent"; otherwise it succeeds without touching EC2. Running it after InitInstance is
// fine, as an attachment to this instance is reused instead of requested again.
Status AwsNuvraCloudProvider::SeederInitPersistence() {
  if (cfg_.IsMaster() && cfg_.SecretProviderType() == "nuvraagent") {
    return preparePersistentStore();
  }
  return OkStatus();
}

Status AwsNuvraCloudProvider::preparePersistentStore() {
  auto device = attachEbs();
  if (!device) return std::unexpected(device.error());
  // An empty path means no etcd device is configured, which is a success with nothing to mount.
  if (device->empty()) return OkStatus();
  return mountPrepareEtcdStorage(*device);
}

Result<std::string> AwsNuvraCloudProvider::attachEbs() {
  const utils::OSAbstraction files = utils::Safe(&os);
  const std::string configured = cfg_.GetString("etcd_storage^device");
  if (configured.empty()) {
    logger.Warn("etcd_storage.device property is empty, skipping master etcd EBS configuration");
    return std::string();
  }
  // An existing path is used without asking EC2. Anything else, such as "auto" or a path that does
  // not exist, falls through to the volume lookup.
  if (configured.starts_with("/") && files.OSStat(configured)) return configured;

  auto instance = aws::GetCurrentInstance();
  if (!instance) return std::unexpected(instance.error());
  const std::string deviceName = cfg_.GetString("etcd_storage^aws^device");
  logger.Debugf("Found %d EBS disks attached to the instance",
                instance->BlockDeviceMappings.size());

  std::optional<awsapi::Volume> volume;
  if (!deviceName.empty()) {
    for (const auto& m : instance->BlockDeviceMappings) {
      // Mappings under another name, without EBS data or without a volume ID cannot identify the
      // master volume. A match saves the tag search, but the volume still passes through
      // attachVolume and its checks of zone, state and attachments.
      if (m.DeviceName != deviceName || !m.Ebs || m.Ebs->VolumeID.empty()) continue;
      logger.Infof("An EBS volume %s is already attached", m.Ebs->VolumeID);
      auto v = describeSingleVolume(m.Ebs->VolumeID);
      if (!v) {
        return std::unexpected(
            logger.Errorf("Error describing volume %s for master: %v", m.Ebs->VolumeID, v.error()));
      }
      volume = *v;
      break;
    }
  }
  if (!volume) {
    auto ec2 = aws::GetEc2();
    if (!ec2) return std::unexpected(ec2.error());
    const std::string cluster = cfg_.ClusterName();
    const std::string ordinal = std::to_string(cfg_.NodeOrdinal());
    std::vector<awsapi::Volume> found;
    // The ordinal may be stored under any one of several tag names, and filters within one request
    // all have to match, so each name needs its own request. Matches add up over the requests: one
    // volume under the first name and a different one under the second are ambiguous and end the
    // search.
    for (const std::string& tag : kAwsNodeOrdinalTags) {
      auto volumes = (*ec2)->DescribeVolumes({}, {{"tag:KubernetesCluster", {cluster}},
                                                  {"tag:Name", {cluster + "-vol-master"}},
                                                  {"tag:" + tag, {ordinal}}});
      if (!volumes) {
        return std::unexpected(
            logger.Errorf("Error describing volumes for master: %v", volumes.error()));
      }
      found.insert(found.end(), volumes->begin(), volumes->end());
      if (found.size() > 1)
        return std::unexpected(logger.Error("More than one master volume found"));
    }
    if (found.empty()) return std::unexpected(logger.Error("No master volumes found"));
    volume = found.front();
  }
  logger.Debugf("Master volume found %s", volume->VolumeID);

  // One bound for both waits: the attachment and then its device.
  const auto deadline = now() + waits.Bound.chrono();
  // Copied because volume is replaced by a fresh description in each round, while the ID must
  // outlive them all for requests and messages.
  const std::string volumeID = volume->VolumeID;
  for (;;) {
    auto step = attachVolume(*instance, *volume, deviceName);
    if (!step) return std::unexpected(step.error());
    // The deadline is handed on, not restarted: ten minutes spent on attaching leave the device
    // only the remainder of the bound.
    if (step->Attached && step->Attachment) return waitForDevice(*step->Attachment, deadline);
    // Gives up when the next sleep would end past the deadline. With a 10 s poll and a 30 min
    // bound, the sleep begun at 29:50 is still allowed, which makes 180 sleeps and 181 looks.
    if (now() + waits.Poll.chrono() > deadline) {
      return std::unexpected(
          logger.Errorf("EBS volume %s is not attached to this instance within %s, giving up",
                        volumeID, waits.Bound.String()));
    }
    logger.Infof("Sleep 10 seconds waiting for master volume %s attachment", volumeID);
    sleep(waits.Poll);
    logger.Infof("Request volume %s info", volumeID);
    auto v = describeSingleVolume(volumeID);
    if (!v) {
      return std::unexpected(
          logger.Errorf("Error describing volume %s for master: %v", volumeID, v.error()));
    }
    volume = *v;
  }
}

// Looks for the attached volume first under its device names, then through findNvmeDevice, until
// one exists or the deadline passes. An error from the NVMe lookup ends the wait immediately.
Result<std::string> AwsNuvraCloudProvider::waitForDevice(
    const awsapi::VolumeAttachment& attachment, std::chrono::steady_clock::time_point deadline) {
  const utils::OSAbstraction files = utils::Safe(&os);
  const std::string& name = attachment.Device;
  std::vector<std::string> candidates{name};
  // The kernel may use the sd or the xvd prefix whichever was requested, so /dev/sdf is also tried
  // as /dev/xvdf and the other way round.
  if (name.starts_with("/dev/sd")) candidates.push_back("/dev/xvd" + name.substr(7));
  if (name.starts_with("/dev/xvd")) candidates.push_back("/dev/sd" + name.substr(8));
  for (;;) {
    for (const std::string& c : candidates) {
      if (files.OSStat(c)) {
        logger.Infof("EBS volume %s is attached to this instance, device %s is ready",
                     attachment.VolumeID, c);
        return c;
      }
    }
    auto nvme = findNvmeDevice(attachment.VolumeID);
    if (!nvme) return std::unexpected(nvme.error());
    if (!nvme->empty()) {
      logger.Infof("EBS volume %s is attached to this instance, device %s is ready",
                   attachment.VolumeID, *nvme);
      return *nvme;
    }
    if (now() + waits.Poll.chrono() > deadline) {
      return std::unexpected(
          logger.Errorf("The device of EBS volume %s (%s) did not appear within %s, giving up",
                        attachment.VolumeID, name, waits.Bound.String()));
    }
    logger.Infof("Sleep 10 seconds waiting for master volume %s device", attachment.VolumeID);
    sleep(waits.Poll);
  }
}

// Takes one step towards the attachment and never sleeps itself. An empty step or Attached ==
// false asks attachEbs to call again with a fresh description; an error means waiting would not
// help. A request is sent only if no live attachment to this instance is listed, so repeated calls
// do not repeat it.
Result<AwsNuvraCloudProvider::AttachStep> AwsNuvraCloudProvider::attachVolume(
    const awsapi::Instance& instance, const awsapi::Volume& volume, const std::string& deviceName) {
  auto ec2 = aws::GetEc2();
  if (!ec2) return std::unexpected(ec2.error());
  if (volume.AvailabilityZone != instance.AvailabilityZone) {
    return std::unexpected(
        logger.Errorf("EBS volume %s is in a different AZ (%s) from this instance (%s)",
                      volume.VolumeID, volume.AvailabilityZone, instance.AvailabilityZone));
  }
  if (IsTerminal(volume.State)) {
    return std::unexpected(logger.Errorf("Master volume is in a wrong state: %s", volume.State));
  }
  if (volume.State == "creating") {
    logger.Infof("EBS volume %s is still creating", volume.VolumeID);
    return AttachStep{};
  }
  std::optional<awsapi::VolumeAttachment> mine;
  for (const awsapi::VolumeAttachment& a : volume.Attachments) {
    if (a.State.empty()) {
      return std::unexpected(logger.Errorf(
          "Incorrect structure of describe-volumes response for volume %s", volume.VolumeID));
    }
    // A finished attachment blocks nothing, whichever instance it belonged to.
    if (a.State == "detached") continue;
    if (a.InstanceID != instance.InstanceID) {
      // A volume on its way off another instance will become free, so it is worth another round.
      // Any other state there means it is in use elsewhere, and the attempt fails.
      if (a.State == "detaching") {
        logger.Infof("EBS volume %s is still detaching from another instance %s", volume.VolumeID,
                     a.InstanceID);
        return AttachStep{};
      }
      return std::unexpected(logger.Errorf("EBS volume %s is %s to another instance %s",
                                           volume.VolumeID, a.State, a.InstanceID));
    }
    if (mine) {
      return std::unexpected(
          logger.Errorf("Unexpected situation with AWS API, a volume %s has more that one "
                        "attachment to this instance in state 'attached'",
                        volume.VolumeID));
    }
    mine = a;
  }
  if (!mine) {
    logger.Infof("Requesting attachment of EBS volume %s to this instance", volume.VolumeID);
    auto attached = (*ec2)->AttachVolume(instance.InstanceID, volume.VolumeID, deviceName);
    if (!attached) {
      return std::unexpected(logger.Errorf("Error attaching EBS volume %s to this instance: %v",
                                           volume.VolumeID, attached.error()));
    }
    logger.Infof("Requested attachment of EBS volume %s to this instance", volume.VolumeID);
    mine = *attached;
    // waitForDevice derives the NVMe serial from this ID, so a reply without one is completed
    // here.
    if (mine->VolumeID.empty()) mine->VolumeID = volume.VolumeID;
  }
  if (mine->State == "detaching" || mine->State == "detached") {
    return std::unexpected(logger.Errorf(
        "EBS volume %s is detaching or detached from this instance", volume.VolumeID));
  }
  if (mine->State == "attaching") {
    logger.Infof("EBS volume %s is attaching to this instance", volume.VolumeID);
    return AttachStep{mine, false};
  }
  logger.Infof("EBS volume %s attachment status to this instance is %s", volume.VolumeID,
               mine->State);
  // Only "attached" lets attachEbs move on to the device; a state not handled above leads to
  // another round.
  return AttachStep{mine, mine->State == "attached"};
}

Result<awsapi::Volume> AwsNuvraCloudProvider::describeSingleVolume(const std::string& volumeID) {
  auto ec2 = aws::GetEc2();
  if (!ec2) return std::unexpected(ec2.error());
  auto volumes = (*ec2)->DescribeVolumes({volumeID}, {});
  if (!volumes) {
    return std::unexpected(
        logger.Errorf("Error describing volume %s for master: %v", volumeID, volumes.error()));
  }
  if (volumes->empty()) {
    return std::unexpected(
        logger.Errorf("Error describing volume %s for master, no volumes found", volumeID));
  }
  if (volumes->size() > 1) {
    return std::unexpected(logger.Errorf(
        "Error describing volume %s for master, more than 1 volume returned", volumeID));
  }
  return volumes->front();
}

// Tries the JSON listing, then the text listing, then the by-id link. Failures of the nvme tool
// are only logged, so the link still works where the tool is missing. An empty string means the
// device is not visible yet, and waitForDevice goes on polling.
Result<std::string> AwsNuvraCloudProvider::findNvmeDevice(const std::string& volumeID) {
  const utils::OSAbstraction files = utils::Safe(&os);
  std::string serial;
  for (char c : volumeID) {
    // The serial is the volume ID without hyphens: vol-0123456789abcdef0 is listed as
    // vol0123456789abcdef0.
    if (c != '-') serial.push_back(c);
  }

  // A text listing's device is taken only when it exists.
  auto fromText = [&](const std::string& listing) -> std::string {
    auto dev = parseNvmeListTextOutput(listing, serial);
    if (!dev) return "";
    if (auto st = files.OSStat(dev->DevicePath); !st) {
      logger.Debugf("Error checking NVMe device path %q: %v", dev->DevicePath, st.error());
      return "";
    }
    return dev->DevicePath;
  };

  std::string found;
  const exe::Output json = ctx_.Execute(exe::Bash{.Script = "nvme list -o json"});
  std::optional<Error> jsonError = json.Err;
  if (!jsonError) {
    auto devices = parseNvmeListJSONOutput(json.Stdout);
    if (!devices) {
      jsonError = devices.error();
    } else {
      for (const NvmeDev& d : *devices) {
        if (d.SerialNumber == serial) {
          found = d.DevicePath;
          break;
        }
      }
    }
  }
  if (jsonError) {
    logger.Debugf(
        "Error while trying to list nvme devices with nvme CLI or while trying to parse its "
        "output as JSON: %v",
        *jsonError);
  }
  // Output that gave no match as JSON may still be the plain table, so it is read as text before
  // the command is run a second time.
  if (found.empty() && !json.Stdout.empty()) found = fromText(json.Stdout);
  if (found.empty()) {
    const exe::Output text = ctx_.Execute(exe::Bash{.Script = "nvme list"});
    if (text.Err) {
      logger.Debugf(
          "Error while trying to list nvme devices with nvme CLI or while trying to parse its "
          "output as JSON: %v",
          *text.Err);
    }
    if (!text.Stdout.empty()) found = fromText(text.Stdout);
  }
  if (!found.empty()) return found;

  const std::string link = kNvmeByIDPrefix + serial;
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    // No link, or no by-id directory, just means the volume has not shown up. Other lstat failures
    // are real errors.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return std::unexpected(Error::Errno(errno, "lstat", link));
  }
  if (!S_ISLNK(st.st_mode)) {
    logger.Warnf("nvme file %s found, but was not a symlink", link);
    return link;
  }
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) {
    return std::unexpected(
        Errorf("error reading target of symlink %q: %v", link, Error::Errno(errno, "lstat", link)));
  }
  const std::string target = resolved;
  // The result is going to be mounted as the etcd disk, so a link whose target does not begin with
  // /dev is refused.
  if (!target.starts_with("/dev")) {
    return std::unexpected(Errorf("resolved symlink for %q was unexpected: %q", link, target));
  }
  if (auto info = files.OSStat(target); !info) {
    if (!info.error().Is(ErrorKind::kNotExist)) return std::unexpected(info.error());
    logger.LogErrorf("NVMe device identified at %q, but the file does not exist", target);
    return std::string();
  }
  return target;
}

}  // namespace nuvra::cloud_provider
