/*
 * Opens a vSphere session for one datacenter, finds virtual machines in it and attaches or
 * detaches disk files that already exist. NewClient logs in and stores the datacenter, on which
 * the later lookups and disk queries depend. Attach and detach both turn the caller's path into
 * one datastore path, compare it with the machine's device list, and only then send a change and
 * wait for its task. Dropping a Client does not call Logout, so the owner must do so to end the
 * session. The package settings are shared between threads under a mutex; a client copies what it
 * needs from them when it is made.
 */
#include "common/pkg/cloud-client/vmware/vsphere/client.h"

#include <algorithm>
#include <mutex>

#include "agent/pkg/log/log.h"
#include "agent/pkg/version/version.h"
#include "common/pkg/cloud-client/vmware/guest_identity.h"
#include "platform/url/url.h"

namespace nuvra::vsphere {
namespace {

const log::PlainLogger logger = log::NewPlain("vsphere_util ");

// A SCSI controller takes at most this many devices.
constexpr size_t kMaxControllerDevices = 15;
// The highest unit number handed out when a disk is attached, so a controller is searched over
// units 0 to 29.
constexpr int32_t kMaxUnitNumber = 29;

std::mutex optionsMu;
Options options;  // guarded by optionsMu

// Returns a copy, so the caller works with one consistent set of values after the lock is
// released, even if SetOptions runs meanwhile.
Options CurrentOptions() {
  std::lock_guard lock(optionsMu);
  return options;
}

// Strips c from both ends and keeps it inside: "//disks/etcd/" with '/' becomes "disks/etcd". Text
// made of nothing but c becomes empty.
std::string Trim(std::string_view s, char c) {
  const size_t first = s.find_first_not_of(c);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(c) - first + 1));
}

// Text without a "/" is returned whole, and text that ends in "/" gives an empty string.
std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The disk's one name: ".vmdk" appended to a path with another ending (the
// ending of the last element, as path.Ext gives it).
std::string WithVmdk(const std::string& path) {
  // Looking only at the last element keeps a dot in a folder name from passing for an ending:
  // "v1.2/etcd" becomes "v1.2/etcd.vmdk".
  const std::string last = LastElement(path);
  const size_t dot = last.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : last.substr(dot);
  // Other endings are kept and added to, so "etcd.img" becomes "etcd.img.vmdk". The comparison
  // minds case.
  return ext == ".vmdk" ? path : path + ".vmdk";
}

}  // namespace

void SetOptions(Options o) {
  std::lock_guard lock(optionsMu);
  options = std::move(o);
}

std::string ObjectHandle::String() const {
  std::string s = Reference.String();
  if (!InventoryPath.empty()) s += " @ " + InventoryPath;
  return s;
}

std::string DatastorePath(std::string_view datastoreName, std::string_view path) {
  // With datastoreName "ds1", the path "[ds2]  a/b.vmdk " gives "[ds2] a/b.vmdk": the bracket's
  // name wins and the blanks around the rest are dropped. A "[" that is never closed is treated as
  // part of an ordinary path.
  if (path.starts_with("[")) {
    const size_t close = path.find(']');
    if (close != std::string_view::npos) {
      datastoreName = path.substr(1, close - 1);
      path = path.substr(close + 1);
      const size_t first = path.find_first_not_of(' ');
      path = first == std::string_view::npos
                 ? std::string_view()
                 : path.substr(first, path.find_last_not_of(' ') - first + 1);
    }
  }
  std::string out = "[" + std::string(datastoreName) + "]";
  if (!path.empty()) out += " " + std::string(path);
  return out;
}

// Brings differently grouped spellings to one form that can be compared: "60 00 C2-9A" becomes
// "6000c29a". Characters other than blanks, dashes and A to Z pass unchanged, and nothing checks
// the length.
std::string formatVirtualDiskUUID(std::string_view uuid) {
  std::string out;
  for (char c : uuid) {
    if (c == ' ' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool isNotFound(const Error& err) { return err.Is(ErrorKind::kNotExist); }

// Leaves datacenter_ and taskWait_ at their defaults; NewClient fills them in before it hands the
// client out.
Client::Client(std::unique_ptr<vsphereapi::SoapClient> soap, vsphereapi::ServiceContent content,
               std::string datacenterName)
    : vSphereClient_(std::move(soap)),
      content_(std::move(content)),
      datacenterName_(std::move(datacenterName)) {}

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& apiURL,
                                                  const std::string& datacenter,
                                                  const std::string& username,
                                                  const std::string& password, bool insecure) {
  std::string endpoint = apiURL;
  if (endpoint.ends_with("/")) endpoint.pop_back();
  endpoint += "/sdk";
  // A password written into the URL is no more shown than the configured one.
  const std::string shown = http::RedactedURL(endpoint);
  logger.Printf("NewClient: url=%s, username=%s, password=*****", shown, username);

  // The parsed form is used only for this check; the connection below gets the endpoint as text.
  if (auto u = url::Parse(endpoint); !u) {
    return std::unexpected(
        Error::Wrap(u.error(), Sprintf("cannot parse vSphere api url %s", shown)));
  }
  // Read once, so the login limit and the task wait of one client come from the same settings.
  const Options settings = CurrentOptions();

  vsphereapi::SoapOptions so;
  so.URL = endpoint;
  so.Insecure = insecure;
  auto soap = std::make_unique<vsphereapi::SoapClient>(so);
  auto content = vsphereapi::RetrieveServiceContent(*soap, CallContext::Background());
  if (!content)
    return std::unexpected(Error::Wrap(content.error(), "cannot create vSphere api client"));
  // The version is chosen from what the server reports about itself, so the service content has to
  // be fetched first. Setting it before the login lets the login and later calls use it.
  soap->SetVersion(vsphereapi::NegotiateVersion(content->About.ApiVersion));
  soap->SetUserAgent("Nuvra-Agent-" + version::Get().Version);

  const CallContext ctx = CallContext::WithTimeout(settings.LoginTimeout);
  auto session =
      vsphereapi::Login(*soap, ctx, content->SessionManager, username, password, "en_US");
  if (!session) {
    return std::unexpected(Error::Wrap(
        session.error(),
        Sprintf("cannot login vSphere: url=%s, username=%s, password=*****", shown, username)));
  }

  // The constructor is private, out of reach of std::make_unique. From here on soap and content
  // are moved from, and the session can be reached only through c.
  std::unique_ptr<Client> c(new Client(std::move(soap), std::move(*content), datacenter));
  c->taskWait_ = settings.TaskWait;
  auto dc = c->findDatacenter(ctx, datacenter);
  if (!dc) {
    // The session would otherwise stay open on the server until it expires,
    // one more for every failed try.
    c->Logout();
    return std::unexpected(dc.error());
  }
  c->datacenter_ = *dc;
  return c;
}

void Client::Logout() {
  // Uses a context of its own. When the datacenter lookup fails because the login limit ran out, a
  // logout under that same limit would fail as well and leave the session open.
  auto s = vsphereapi::Logout(*vSphereClient_, CallContext::Background(), content_.SessionManager);
  if (!s) logger.Printf("failed to do Logout %v", s.error());
}

Result<ObjectHandle> Client::findDatacenter(const CallContext& ctx, const std::string& name) {
  // Not bound to a datacenter, unlike finder(): NewClient calls this to learn the datacenter,
  // while datacenter_ is still empty.
  vsphereapi::Finder f(*vSphereClient_, content_);
  auto found = f.Find(ctx, vsphereapi::InventoryKind::kDatacenter, name);
  if (!found) {
    return std::unexpected(Error::Wrap(found.error(), Sprintf("cannot find Datacenter %s", name)));
  }
  return ObjectHandle{found->Ref, found->Path};
}

// Binds the lookup to datacenter_, so it is meaningful only once NewClient has set that field.
vsphereapi::Finder Client::finder(const CallContext&) {
  return vsphereapi::Finder(
      *vSphereClient_, content_,
      vsphereapi::InventoryObject{datacenter_.Reference, datacenter_.InventoryPath});
}

Result<ObjectHandle> Client::GetDatastore(const CallContext& ctx, const std::string& name) {
  auto found = finder(ctx).Find(ctx, vsphereapi::InventoryKind::kDatastore, name);
  if (!found) return std::unexpected(found.error());
  return ObjectHandle{found->Ref, found->Path};
}

Result<ObjectHandle> Client::findDatastore(const CallContext& ctx, const std::string& name) {
  auto found = GetDatastore(ctx, name);
  if (!found) {
    return std::unexpected(Error::Wrap(
        found.error(),
        Sprintf("cannot find datastore %s  DataCenter: %s", name, datacenter_.String())));
  }
  return found;
}

Result<vsphereapi::Node> Client::searchFile(const CallContext& ctx, const ObjectHandle& datastore,
                                            const std::string& path) {
  // Files are searched through the datastore's browser, a separate managed object whose reference
  // must be read from the datastore first.
  auto browser = vsphereapi::RetrieveObjects(*vSphereClient_, ctx, content_.PropertyCollector,
                                             {datastore.Reference}, {"browser"});
  if (!browser) return std::unexpected(browser.error());
  const vsphereapi::Node* ref = browser->empty() ? nullptr : browser->front().Get("browser");
  if (ref == nullptr) {
    return std::unexpected(Errorf("datastore %s has no browser", datastore.String()));
  }
  const std::string name = LastElement(datastore.InventoryPath);
  // "disks/etcd.vmdk" on ds1 splits into folder "[ds1] disks" and file "etcd.vmdk". A file in the
  // root has no folder part and is searched in "[ds1] .".
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string folderPath = DatastorePath(name, folder);

  vsphereapi::DatastoreSearchSpec spec;
  spec.Details = {true, true, true, true};
  spec.MatchPattern = {file};
  auto task = vsphereapi::SearchDatastoreTask(*vSphereClient_, ctx, ref->Ref(), folderPath, spec);
  if (!task) return std::unexpected(task.error());
  auto info =
      vsphereapi::WaitForTask(*vSphereClient_, ctx, content_.PropertyCollector, *task, taskWait_);
  if (!info) {
    // A missing folder makes the task itself fail. The error is wrapped, not replaced, because
    // diskFile still has to recognise it as not-exist.
    if (info.error().Is(ErrorKind::kNotExist)) {
      return std::unexpected(
          Error::Wrap(info.error(), Sprintf("folder '%s' not found", folderPath)));
    }
    return std::unexpected(info.error());
  }
  const vsphereapi::Node* found = info->Result ? info->Result->Child("file") : nullptr;
  // A missing file is no fault to the server: the task succeeds and its result simply holds no
  // file entry. Giving it the not-exist kind here lets callers treat it like a missing folder.
  if (found == nullptr) {
    return std::unexpected(
        Error(Sprintf("file '%s' not found", DatastorePath(name, path)), ErrorKind::kNotExist));
  }
  // Returned by value, since found points into info, which ends with this call.
  return *found;
}

Result<Client::DiskFile> Client::diskFile(const CallContext& ctx, const std::string& datastoreName,
                                          const std::string& diskPath, bool* missing) {
  auto ds = findDatastore(ctx, datastoreName);
  // Returned even when missing is given: an absent datastore is a failure for detach too, and only
  // an absent folder or file sets the flag.
  if (!ds) return std::unexpected(ds.error());
  DiskFile f;
  f.Datastore = *ds;
  f.Path = WithVmdk(Trim(diskPath, '/'));
  if (auto found = searchFile(ctx, f.Datastore, f.Path); !found) {
    // The caller chooses what absence means. AttachDisk passes null and gets an error; DetachDisk
    // passes a flag and gets a DiskFile whose DatastorePath is still empty, so it must test the
    // flag before using that path.
    if (missing != nullptr && isNotFound(found.error())) {
      *missing = true;
      return f;
    }
    return std::unexpected(Error::Wrap(
        found.error(),
        Sprintf("unable find the disk: %s in the datastore: %s", f.Path, datastoreName)));
  }
  // Built from the name in the inventory path, not from the caller's datastoreName, which may
  // itself be a path. The result has to equal the file name in a disk's backing, letter for
  // letter.
  f.DatastorePath = DatastorePath(LastElement(f.Datastore.InventoryPath), f.Path);
  return f;
}

Result<std::vector<vsphereapi::VirtualDevice>> Client::devices(const CallContext& ctx,
                                                               const ObjectHandle& vm) {
  auto found = vsphereapi::RetrieveObjects(*vSphereClient_, ctx, content_.PropertyCollector,
                                           {vm.Reference}, {"config.hardware.device"});
  if (!found) return std::unexpected(found.error());
  const vsphereapi::Node* list =
      found->empty() ? nullptr : found->front().Get("config.hardware.device");
  // No device property in the answer means an empty list, not an error.
  if (list == nullptr) return std::vector<vsphereapi::VirtualDevice>{};
  return vsphereapi::ParseDevices(*list);  // a field of another type is an error naming it
}

Result<std::optional<vsphereapi::VirtualDevice>> Client::getVirtualDiskByPath(
    const CallContext& ctx, const ObjectHandle& vm, const std::string& datastorePath) {
  auto list = devices(ctx, vm);
  if (!list) {
    logger.Printf("Failed to get the devices for VM: %q. err: %+v", vm.InventoryPath, list.error());
    return std::unexpected(list.error());
  }
  for (vsphereapi::VirtualDevice& d : *list) {
    // Disks with another kind of backing are passed over even if their file name matches. The name
    // is compared exactly, case included.
    if (d.Type == "VirtualDisk" && d.BackingType == "VirtualDiskFlatVer2BackingInfo" &&
        d.BackingFileName == datastorePath) {
      logger.Printf("Found VirtualDisk backing with filename %q for diskPath %q", d.BackingFileName,
                    datastorePath);
      return std::optional<vsphereapi::VirtualDevice>(std::move(d));
    }
  }
  // No match is a success with nothing in it, so callers can tell "not attached" from a device
  // list that could not be read.
  return std::optional<vsphereapi::VirtualDevice>();
}

Result<bool> Client::isDiskAttached(const CallContext& ctx, const ObjectHandle& vm,
                                    const std::string& datastorePath) {
  auto d = getVirtualDiskByPath(ctx, vm, datastorePath);
  if (!d) return std::unexpected(d.error());
  return d->has_value();
}

Result<std::string> Client::AttachDisk(const CallContext& ctx, const ObjectHandle& vm,
                                       const std::string& datastoreName,
                                       const std::string& diskPath) {
  auto file = diskFile(ctx, datastoreName, diskPath, nullptr);
  if (!file) return std::unexpected(file.error());
  auto attached = isDiskAttached(ctx, vm, file->DatastorePath);
  if (!attached) return std::unexpected(attached.error());
  // Makes a repeated attach harmless: the machine is not changed again and the caller gets the
  // same UUID as the first time.
  if (*attached) return GetVirtualDiskUUID(ctx, file->DatastorePath);

  auto list = devices(ctx, vm);
  if (!list) return std::unexpected(Error::Wrap(list.error(), "failed to get VM devices"));
  std::optional<std::pair<int32_t, int32_t>> place;  // controller key, unit
  for (const vsphereapi::VirtualDevice& c : *list) {
    // The first SCSI controller with room is taken. One that already has 15 devices is skipped
    // although some of its 30 unit numbers are still unused.
    if (!vsphereapi::IsSCSIController(c.Type) || c.Devices.size() >= kMaxControllerDevices)
      continue;
    std::vector<bool> taken(kMaxUnitNumber + 1, false);
    // The controller itself occupies a unit on its own bus, and that number must not go to a disk.
    if (c.ScsiCtlrUnitNumber && *c.ScsiCtlrUnitNumber >= 0 &&
        *c.ScsiCtlrUnitNumber <= kMaxUnitNumber) {
      taken[*c.ScsiCtlrUnitNumber] = true;
    }
    // Marks the units of the devices on this controller. With the controller at unit 7 and disks
    // at 0 and 1, the lowest free unit is 2; with disks at 0 to 6, it is 8. Numbers outside 0 to
    // 29 are ignored, as they would index past the vector.
    for (const vsphereapi::VirtualDevice& d : *list) {
      if (d.ControllerKey == c.Key && d.UnitNumber && *d.UnitNumber >= 0 &&
          *d.UnitNumber <= kMaxUnitNumber) {
        taken[*d.UnitNumber] = true;
      }
    }
    auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) continue;
    place = {c.Key, static_cast<int32_t>(free - taken.begin())};
    break;
  }
  if (!place) {
    return std::unexpected(
        Error::Wrap(Error("no available SCSI controller"), "failed to find SCSI controller"));
  }
  vsphereapi::DeviceConfigSpec change;
  change.Operation = "add";
  // The independent_persistent mode writes changes to the disk permanently and leaves it out of
  // the machine's snapshots.
  change.Device =
      vsphereapi::NewDiskDevice(place->first, place->second, file->DatastorePath,
                                file->Datastore.Reference, "independent_persistent", true);
  if (auto done = reconfigure(ctx, vm, std::move(change)); !done) {
    return std::unexpected(
        Error::Wrap(done.error(), Sprintf("failed to attach the disk: %s", file->DatastorePath)));
  }
  // If this query fails, the caller gets an error although the disk is attached. Calling again
  // finds the disk in place and only repeats the query.
  return GetVirtualDiskUUID(ctx, file->DatastorePath);
}

Status Client::reconfigure(const CallContext& ctx, const ObjectHandle& vm,
                           vsphereapi::DeviceConfigSpec change) {
  // The server answers with a task as soon as it accepts the request. Whether the change worked is
  // known only from waiting for that task, for at most the time taskWait_ allows.
  auto task = vsphereapi::ReconfigVMTask(*vSphereClient_, ctx, vm.Reference, {std::move(change)});
  if (!task) return std::unexpected(task.error());
  auto done =
      vsphereapi::WaitForTask(*vSphereClient_, ctx, content_.PropertyCollector, *task, taskWait_);
  if (!done) return std::unexpected(done.error());
  return {};
}

Status Client::DetachDisk(const CallContext& ctx, const ObjectHandle& vm,
                          const std::string& datastoreName, const std::string& diskPath) {
  bool missing = false;
  auto file = diskFile(ctx, datastoreName, diskPath, &missing);
  if (!file) return std::unexpected(file.error());
  // Must come before the device lookup, because DatastorePath is empty when the file is missing.
  if (missing) return {};
  auto device = getVirtualDiskByPath(ctx, vm, file->DatastorePath);
  if (!device) return std::unexpected(device.error());
  if (!device->has_value()) return {};
  vsphereapi::DeviceConfigSpec change;
  // No file operation goes with the removal, and that is what leaves the disk file on the
  // datastore.
  change.Operation = "remove";
  // The device is sent back as the server described it, so the removal names exactly the device
  // that was found.
  change.Device = (*device)->Raw;
  if (auto done = reconfigure(ctx, vm, std::move(change)); !done) {
    return std::unexpected(
        Error::Wrap(done.error(), Sprintf("failed to detach the disk: %s", file->DatastorePath)));
  }
  return {};
}

Result<std::string> Client::GetVirtualDiskUUID(const CallContext& ctx,
                                               const std::string& datastorePath) {
  // A datastore path has meaning only inside a datacenter, so the query names the datacenter as
  // well.
  auto uuid = vsphereapi::QueryVirtualDiskUuid(*vSphereClient_, ctx, content_.VirtualDiskManager,
                                               datastorePath, datacenter_.Reference);
  if (!uuid) {
    return std::unexpected(Error::Wrap(
        uuid.error(), Sprintf("QueryVirtualDiskUuid failed for diskPath: %s", datastorePath)));
  }
  return formatVirtualDiskUUID(*uuid);
}

Result<ObjectHandle> Client::GetVirtualMachineByUUID(const CallContext& ctx,
                                                     const std::string& uuid) {
  logger.Printf("GetVirtualMachineByUUID: uuid=%s", uuid);
  // The search covers only this client's datacenter, so a machine in another one is not found. The
  // true asks for virtual machines rather than hosts.
  auto ref = vsphereapi::FindByUuid(*vSphereClient_, ctx, content_.SearchIndex,
                                    datacenter_.Reference, uuid, true, std::nullopt);
  if (!ref) {
    return std::unexpected(
        Error::Wrap(ref.error(), Sprintf("unable to find vm with uuid %s", uuid)));
  }
  // The search reports no match as an empty reference without an error; it becomes an error here,
  // so callers get either a handle or a failure.
  if (!*ref) return std::unexpected(Errorf("not found vm with uuid %s", uuid));
  auto path = vsphereapi::InventoryPath(*vSphereClient_, ctx, content_, **ref);
  if (!path) return std::unexpected(Errorf("Found path not from VirtualMachine %v", nullptr));
  ObjectHandle h{**ref, *path};
  if (h.Reference.Type != "VirtualMachine") {
    return std::unexpected(Errorf("Found path not from VirtualMachine %v", h.String()));
  }
  return h;
}

Result<std::optional<ObjectHandle>> Client::FindVirtualMachineByPath(const CallContext& ctx,
                                                                     const std::string& path) {
  auto found = finder(ctx).Find(ctx, vsphereapi::InventoryKind::kVirtualMachine, path);
  if (!found) {
    // Only the not-exist kind counts as "no such machine". Any other failure, such as a lost
    // connection, stays an error, so that callers do not take it for absence.
    if (found.error().Is(ErrorKind::kNotExist)) return std::optional<ObjectHandle>();
    return std::unexpected(found.error());
  }
  return std::optional<ObjectHandle>(ObjectHandle{found->Ref, found->Path});
}

Result<ObjectHandle> Client::GetVirtualMachine(const CallContext& ctx) {
  // Asks the guest before the server, so outside a machine that can report its UUID this ends
  // without a request to vSphere.
  auto uuid = vmware::GetVMUUID();
  if (!uuid) return std::unexpected(uuid.error());
  return GetVirtualMachineByUUID(ctx, *uuid);
}

}  // namespace nuvra::vsphere
