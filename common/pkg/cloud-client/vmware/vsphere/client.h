#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/value.h"
#include "common/pkg/cloud-client/vmware/vsphere/listing.h"
#include "platform/vsphereapi/device.h"
#include "platform/vsphereapi/finder.h"
#include "platform/vsphereapi/node.h"
#include "platform/vsphereapi/soap.h"
#include "platform/vsphereapi/vim.h"

// One logged-in connection to a vSphere server for one datacenter, and what
// the node needs of it: the virtual machine it runs in, an existing disk
// file attached to that machine and the disk's UUID, read-only listings of
// the datacenter's pools, datastores and templates, and the logout.
namespace nuvra::vsphere {

using vsphereapi::CallContext;
using vsphereapi::ManagedObjectReference;

// A managed object and, when known, its inventory path.
struct ObjectHandle {
  ManagedObjectReference Reference;
  std::string InventoryPath;

  // "VirtualMachine:vm-42 @ /DC1/vm/node-1", without the part from " @ "
  // when the path is not known.
  std::string String() const;
};

// The package's settings, read by NewClient.
struct Options {
  // The limit of the login and the datacenter lookup together.
  Duration LoginTimeout{60 * Duration::kSecond};
  // How task waits poll, and their overall bound.
  vsphereapi::TaskWait TaskWait;
};
// Replaces the settings for clients made later.
void SetOptions(Options options);

// The API's notation of a file on a datastore: "[ds1] disks/etcd.vmdk", or
// "[ds1]" for the datastore's root. A path that already has the bracket
// form names its own datastore and keeps it.
std::string DatastorePath(std::string_view datastoreName, std::string_view path);

class Client {
 public:
  // Connects to <apiURL>/sdk (one trailing "/" of apiURL dropped), logs in
  // and finds the datacenter, within the login time limit. insecure: the
  // server's certificate is not checked. The password is never written to
  // a log line or a message.
  [[nodiscard]] static Result<std::unique_ptr<Client>> NewClient(const std::string& apiURL,
                                                                 const std::string& datacenter,
                                                                 const std::string& username,
                                                                 const std::string& password,
                                                                 bool insecure);

  // Ends the server's session; a failure is only logged. The client must
  // not be used afterwards.
  void Logout();

  ObjectHandle GetDatacenter() const { return datacenter_; }
  [[nodiscard]] Result<ObjectHandle> findDatacenter(const CallContext& ctx,
                                                    const std::string& name);
  // An inventory lookup bound to the datacenter.
  vsphereapi::Finder finder(const CallContext& ctx);
  [[nodiscard]] Result<ObjectHandle> findDatastore(const CallContext& ctx, const std::string& name);
  // The same lookup, its failure returned without further words.
  [[nodiscard]] Result<ObjectHandle> GetDatastore(const CallContext& ctx, const std::string& name);

  // Attaches the existing disk file diskPath of the datastore to vm, unless
  // it is attached already, and returns its formatted UUID. The path is
  // used without its leading and trailing "/" and with ".vmdk" appended
  // when it has another ending; that one name is looked for on the
  // datastore, compared with the attached disks, attached and asked for
  // its UUID.
  [[nodiscard]] Result<std::string> AttachDisk(const CallContext& ctx, const ObjectHandle& vm,
                                               const std::string& datastoreName,
                                               const std::string& diskPath);
  // Detaches the disk file (named as AttachDisk names it) from vm and keeps
  // the file; a missing file or a disk that is not attached is success.
  [[nodiscard]] Status DetachDisk(const CallContext& ctx, const ObjectHandle& vm,
                                  const std::string& datastoreName, const std::string& diskPath);
  // The disk of vm whose flat backing names exactly datastorePath.
  [[nodiscard]] Result<std::optional<vsphereapi::VirtualDevice>> getVirtualDiskByPath(
      const CallContext& ctx, const ObjectHandle& vm, const std::string& datastorePath);
  [[nodiscard]] Result<bool> isDiskAttached(const CallContext& ctx, const ObjectHandle& vm,
                                            const std::string& datastorePath);
  [[nodiscard]] Result<std::string> GetVirtualDiskUUID(const CallContext& ctx,
                                                       const std::string& datastorePath);

  // The virtual machine of the datacenter whose BIOS UUID is uuid.
  [[nodiscard]] Result<ObjectHandle> GetVirtualMachineByUUID(const CallContext& ctx,
                                                             const std::string& uuid);
  // None (and no error) when nothing matches the path.
  [[nodiscard]] Result<std::optional<ObjectHandle>> FindVirtualMachineByPath(
      const CallContext& ctx, const std::string& path);
  // The virtual machine this process runs in, by the BIOS UUID the guest
  // reports.
  [[nodiscard]] Result<ObjectHandle> GetVirtualMachine(const CallContext& ctx);

  // The listings; they only read.
  [[nodiscard]] Result<std::vector<ResourcePool>> GetResourcePools(
      const CallContext& ctx, const std::vector<std::string>& names);
  [[nodiscard]] Result<std::vector<Datastore>> GetDatastoresByRefs(
      const CallContext& ctx, const std::vector<ManagedObjectReference>& refs);
  [[nodiscard]] Result<std::vector<Template>> GetTemplates(const CallContext& ctx,
                                                           const std::vector<std::string>& names);
  [[nodiscard]] Result<ResourcePool> toResourcePool(const CallContext& ctx,
                                                    const vsphereapi::ObjectContent& pool,
                                                    const std::string& path);
  [[nodiscard]] Status addComputeResourceSummary(const CallContext& ctx, const std::string& path,
                                                 ResourcePool& record);
  // A handle of type ComputeResource (a standalone host) or
  // ClusterComputeResource.
  [[nodiscard]] Result<ObjectHandle> getComputeResourceReference(const std::string& path);

 private:
  Client(std::unique_ptr<vsphereapi::SoapClient> soap, vsphereapi::ServiceContent content,
         std::string datacenterName);
  // The datastore file test: the file's information, or a not-found error
  // (kind not-exist) when its folder or the file is missing.
  [[nodiscard]] Result<vsphereapi::Node> searchFile(const CallContext& ctx,
                                                    const ObjectHandle& datastore,
                                                    const std::string& path);
  // Steps shared by attach and detach: the datastore, the disk's name on it
  // and the file test's outcome.
  struct DiskFile {
    ObjectHandle Datastore;
    std::string Path;           // trimmed, with its ".vmdk"
    std::string DatastorePath;  // "[ds1] disks/etcd.vmdk"
  };
  [[nodiscard]] Result<DiskFile> diskFile(const CallContext& ctx, const std::string& datastoreName,
                                          const std::string& diskPath, bool* missing);
  // Reconfigures vm with the one device change and waits for the task.
  [[nodiscard]] Status reconfigure(const CallContext& ctx, const ObjectHandle& vm,
                                   vsphereapi::DeviceConfigSpec change);
  [[nodiscard]] Result<std::vector<vsphereapi::VirtualDevice>> devices(const CallContext& ctx,
                                                                       const ObjectHandle& vm);

  std::unique_ptr<vsphereapi::SoapClient> vSphereClient_;
  vsphereapi::ServiceContent content_;
  std::string datacenterName_;
  ObjectHandle datacenter_;
  vsphereapi::TaskWait taskWait_;
};

// The UUID text without blanks and "-", in lower case.
std::string formatVirtualDiskUUID(std::string_view uuid);
// Whether the error says that a datastore file or folder does not exist:
// the file test's missing folder and missing file, and FileNotFound faults,
// which all have the kind not-exist.
bool isNotFound(const Error& err);

// The listing's path helpers.
[[nodiscard]] Result<std::string> getComputeResourcePath(const std::string& poolPath);
std::string extractResourcePoolName(const std::string& poolPath);
// The name of a machine: its path below the machine folder of the
// datacenter at datacenterPath, from the "/" after the folder on, or its
// last element when it is elsewhere.
std::string getTemplateName(const std::string& path, const std::string& datacenterPath);
// A number or truth value of another type in the machine's record is an
// error naming the field.
[[nodiscard]] Result<Template> toTemplate(const vsphereapi::ObjectContent& machine,
                                          const std::string& path,
                                          const std::string& datacenterPath);
std::vector<DiskInfo> toDiskInfo(const std::vector<vsphereapi::VirtualDevice>& devices);
std::vector<Param> toConfigParams(const std::vector<const vsphereapi::Node*>& options);
bool contains(const std::vector<std::string>& list, std::string_view text);

}  // namespace nuvra::vsphere
