/*
 * Attaches and detaches vCD disks and keeps two traces of each on the node: a by-id symlink and a
 * udev rules file, both named by the disk's UUID. Attach opens a udev monitor, submits the API
 * task, picks the new block device by its size and then writes link and rule. Detach goes the
 * other way: it waits for the task to end and only then removes both files. Both work out the two
 * paths before they ask vCD for a change, so a malformed disk ID stops them with nothing altered.
 * Looking a disk up by name also replaces the stored `vdc` with a fresh one.
 */
#include <charconv>
#include <filesystem>
#include <thread>

#include "agent/pkg/utils/files.h"
#include "agent/pkg/utils/udev/udev.h"
#include "base/unicode.h"
#include "common/pkg/cloud-client/vmware/vcd/internal.h"
#include "common/pkg/cloud-client/vmware/vcd/vcd.h"
#include "platform/fs/fs.h"

namespace nuvra::vcd {
namespace {

// The link below the device directory, as the udev rule names it.
constexpr const char* kByIdLink = "disk/by-id/vcd-";

// Accepts the 8-4-4-4-12 form: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either
// case elsewhere. No slash or dot passes, which matters because the ID becomes part of file names.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The size in bytes of the block device the event names, from its sysfs
// "size" (512-byte sectors); none when it cannot be read.
std::optional<int64_t> DeviceBytes(const std::string& sysDir, const udev::Event& e) {
  // The path is appended to sysDir, so ".." could lead out of that tree and an empty path would
  // name no device. Both count as an unknown size.
  if (e.DevPath.empty() || e.DevPath.find("..") != std::string::npos) return std::nullopt;
  auto text = fs::Os().ReadFile(sysDir + e.DevPath + "/size");
  if (!text) return std::nullopt;
  const std::string_view t = TrimSpace(*text);
  int64_t sectors = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), sectors);
  // from_chars stops at the first character that is no digit, so the end must be reached too:
  // "131072" gives 131072 * 512 = 67108864 bytes, while "131072x" gives none.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return sectors * 512;
}

Error WithErrno(std::error_code ec, std::string_view op, std::string_view path) {
  return Error::Errno(ec.value(), op, path);
}

}  // namespace

// The gate for both path builders below: neither link nor rules path is formed unless the
// extracted ID is a UUID. The error quotes the whole ID, not the extracted part.
Result<std::string> VdcClient::diskID(const vcdapi::Disk& disk) const {
  std::string id = ExtractID(disk.ID);
  if (!IsUUID(id)) return std::unexpected(Errorf("disk id %q does not end in a UUID", disk.ID));
  return id;
}

Result<std::string> VdcClient::GetDiskSymlink(const vcdapi::Disk& disk) const {
  auto id = diskID(disk);
  if (!id) return std::unexpected(id.error());
  return client->options.DevDir + "/" + kByIdLink + *id;
}

Result<std::string> VdcClient::GetUdevRulesFile(const vcdapi::Disk& disk) const {
  auto id = diskID(disk);
  if (!id) return std::unexpected(id.error());
  return client->options.UdevRulesDir + "/90-idisk-vcd-" + *id + ".rules";
}

// Scans a freshly fetched VDC, so disks created since the last call are found. Names must match
// exactly, and a matching entry that cannot be loaded ends the search with an error even if
// another one was loaded before it.
Result<vcdapi::Disk> VdcClient::GetDisk(const std::string& diskName) {
  if (auto alive = client->reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  logger.Printf("GetDisk: diskName=%s", diskName);
  vcdapi::Client& api = *client->vcdClient;
  auto fresh = api.GetVdc(vdc.HREF);
  if (!fresh) return std::unexpected(Errorf("cannot refresh VDC state: vdcName=%s", vdc.Name));
  vdc = std::move(*fresh);
  std::vector<vcdapi::Disk> found;
  for (const vcdapi::Reference& e : vdc.ResourceEntities) {
    if (e.Type != vcdapi::kMimeDisk || e.Name != diskName) continue;
    auto disk = api.GetDisk(e.HREF);
    if (!disk) {
      return std::unexpected(
          Error::Wrap(disk.error(), Sprintf("cannot find disk: diskName=%s", diskName)));
    }
    found.push_back(std::move(*disk));
  }
  if (found.empty()) {
    return std::unexpected(
        Error::Wrap(vcdapi::NotFound(), Sprintf("cannot find disk: diskName=%s", diskName)));
  }
  // Disk names need not be unique within a VDC. Picking one of several could attach the wrong
  // data, so the caller gets an error instead.
  if (found.size() > 1)
    return std::unexpected(Errorf("more than one disc found: diskName=%s", diskName));
  return std::move(found[0]);
}

// False means "not on this VM", not "free": a disk held by another VM gives false as well. Only
// the first VM in the answer is compared.
Result<bool> VdcClient::IsDiskAttached(const vcdapi::Vm& vm, const vcdapi::Disk& disk) {
  if (auto alive = client->reconnectIfNeeded(); !alive) return std::unexpected(alive.error());
  logger.Printf("IsDiskAttached: vmName=%s, diskName=%s", vm.Name, disk.Name);
  auto vms = client->vcdClient->GetAttachedVms(disk);
  if (!vms) {
    return std::unexpected(Error::Wrap(
        vms.error(),
        Sprintf("cannot get the VM where disk is attached to: diskName=%s", disk.Name)));
  }
  if (vms->empty()) return false;
  return (*vms)[0].HREF == vm.HREF;
}

// Polls while the status is one of the three unfinished ones. The task is taken by value because
// each poll replaces it with the server's newer copy.
Status VdcClient::waitForTask(vcdapi::Task task) {
  const Options& o = client->options;
  const Clock& clock = o.clock != nullptr ? *o.clock : SystemClock();
  const auto deadline = clock.MonotonicNow() + o.TaskBound.chrono();
  while (task.Status == "queued" || task.Status == "preRunning" || task.Status == "running") {
    // Checked before each sleep, and only for an unfinished task, so one that ends on the last
    // poll still counts. With a bound of 30 minutes and a poll of 3 s, 600 sleeps pass before the
    // timeout.
    if (clock.MonotonicNow() >= deadline) {
      return std::unexpected(
          Error(Sprintf("task %s still %s after %v", task.HREF, task.Status, o.TaskBound),
                ErrorKind::kTimeout));
    }
    if (o.Sleep) {
      o.Sleep(o.TaskPoll);
    } else {
      std::this_thread::sleep_for(o.TaskPoll.chrono());
    }
    auto next = client->vcdClient->GetTask(task.HREF);
    if (!next) return std::unexpected(next.error());
    task = std::move(*next);
  }
  if (task.Status == "error") {
    return std::unexpected(Error(task.ErrorMessage.empty()
                                     ? Sprintf("task %s ended with status error", task.HREF)
                                     : task.ErrorMessage));
  }
  return {};
}

// Once the vCD task has succeeded, nothing here undoes it: if the device does not show up, or link
// or rule cannot be written, the error is returned while the disk stays attached in vCD.
Status VdcClient::AttachDisk(const vcdapi::Vm& vm, const vcdapi::Disk& disk) {
  if (auto alive = client->reconnectIfNeeded(); !alive) return alive;
  logger.Printf("AttachDisk: vmName=%s, diskName=%s", vm.Name, disk.Name);
  auto link = GetDiskSymlink(disk);
  if (!link) return std::unexpected(link.error());
  auto rules = GetUdevRulesFile(disk);
  if (!rules) return std::unexpected(rules.error());
  const Options& o = client->options;
  // Opened before the attach request goes out, since the kernel may announce the device before the
  // task is seen to end, and a monitor opened later would miss that event.
  auto monitor = o.NewMonitor ? o.NewMonitor() : udev::NewMonitor();
  if (!monitor) return std::unexpected(monitor.error());
  logger.Print("Waiting for disk attach event...");

  const std::string failure =
      Sprintf("cannot attach disk to vm: vmName=%s, diskName=%s", vm.Name, disk.Name);
  auto attach = [&]() -> Status {
    logger.Printf("Attaching disk: %s", disk.HREF);
    auto task = client->vcdClient->AttachDisk(vm, disk);
    if (!task) return std::unexpected(Error::Wrap(task.error(), failure));
    logger.Printf("Waiting for async operation completion: %s", task->HREF);
    if (auto done = waitForTask(*task); !done) {
      return std::unexpected(Error::Wrap(done.error(), failure));
    }
    return {};
  };
  // Only a disk of the attached disk's size counts: another device that
  // arrives meanwhile must never be taken for the etcd disk.
  const int64_t want = disk.Bytes();
  const std::string sysDir = o.SysDir;
  // Partitions fall out by DevType and changes to known devices by Action. A disk whose size
  // cannot be read is no match either, and the log says "unknown" for it.
  auto isTheDisk = [want, sysDir](const udev::Event& e) {
    if (e.Action != "add" || e.SubSystem != "block" || e.DevType != "disk") return false;
    const std::optional<int64_t> size = DeviceBytes(sysDir, e);
    if (size && *size == want) return true;
    logger.Printf("Ignoring new block device %s: %s bytes, the disk has %d", e.DevName,
                  size ? std::to_string(*size) : std::string("unknown"), want);
    return false;
  };
  auto event = (*monitor)->WaitForEvent(attach, isTheDisk, o.DeviceWait);
  if (!event) return std::unexpected(event.error());
  logger.Printf("Received disk attach event: %s", event->GoString());

  logger.Printf("Creating symlink: %s", *link);
  std::error_code ec;
  // create_symlink fails on an existing path, so an old link has to go first. The error of this
  // call is not looked at: a path that could not be cleared makes the next call fail, and that
  // sets ec anew.
  std::filesystem::remove(*link, ec);
  // The target is relative to the link's own directory: from <DevDir>/disk/by-id, "../../sdc"
  // leads to <DevDir>/sdc.
  std::filesystem::create_symlink("../../" + event->DevName, *link, ec);
  if (ec) {
    return std::unexpected(Error::Wrap(WithErrno(ec, "symlink", *link),
                                       Sprintf("Cannot create disk symlink: %s", *link)));
  }
  // Ties the link to the device path of the event, so udev can make it again for the same device.
  // The SYMLINK value leaves out DevDir because udev takes it relative to /dev.
  const std::string content = Sprintf(
      "SUBSYSTEM==\"%s\", ENV{ID_TYPE}==\"%s\", ENV{DEVTYPE}==\"%s\", ENV{DEVPATH}==\"%s\", "
      "SYMLINK+=\"%s\"",
      event->SubSystem, event->DevType, event->DevType, event->DevPath,
      kByIdLink + ExtractID(disk.ID));
  logger.Printf("Creating udev rules file: %s", *rules);
  logger.Printf("%s", content);
  if (auto written = utils::WriteFile(*rules, content, 0644); !written) {
    return std::unexpected(Error::Wrap(written.error(), Sprintf("Cannot write file: %s", *rules)));
  }
  logger.Printf("Disk attached to %s: ", *link);
  return {};
}

// Link and rule are touched only after vCD has finished the detach, so a refused or failed task
// leaves the node as it was. Failures to remove them are logged but do not fail the call, as the
// disk itself is already detached.
Status VdcClient::DetachDisk(const vcdapi::Vm& vm, const vcdapi::Disk& disk) {
  if (auto alive = client->reconnectIfNeeded(); !alive) return alive;
  logger.Printf("DetachDisk: vmName=%s, diskName=%s", vm.Name, disk.Name);
  auto link = GetDiskSymlink(disk);
  if (!link) return std::unexpected(link.error());
  auto rules = GetUdevRulesFile(disk);
  if (!rules) return std::unexpected(rules.error());
  const std::string failure =
      Sprintf("cannot detach disk from vm: vmName=%s, diskName=%s", vm.Name, disk.Name);
  logger.Printf("Detaching disk: %s", disk.HREF);
  auto task = client->vcdClient->DetachDisk(vm, disk);
  if (!task) return std::unexpected(Error::Wrap(task.error(), failure));
  logger.Printf("Waiting for async operation completion: %s", task->HREF);
  if (auto done = waitForTask(*task); !done) {
    return std::unexpected(Error::Wrap(done.error(), failure));
  }
  logger.Printf("Disk detached: diskName=%s", disk.Name);

  // A link whose device has gone already stays: the next attach replaces it.
  if (fs::Os().Stat(*link)) {
    logger.Printf("Removing symlink: %s", *link);
    std::error_code ec;
    // remove also returns false, with ec clear, when the file is already missing. Only a real
    // error is logged.
    if (!std::filesystem::remove(*link, ec) && ec) {
      logger.Printf("Cannot remove symlink %s: %+v", *link, WithErrno(ec, "remove", *link));
    }
  }
  if (fs::Os().Lstat(*rules)) {
    logger.Printf("Removing udev rules file: %s", *rules);
    std::error_code ec;
    if (!std::filesystem::remove(*rules, ec) && ec) {
      logger.Printf("Cannot remove udev rules file %s: %+v", *rules,
                    WithErrno(ec, "remove", *rules));
    }
  }
  return {};
}

}  // namespace nuvra::vcd
