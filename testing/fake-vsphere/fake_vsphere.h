#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/vsphereapi/node.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A vSphere server's Web Services endpoint on 127.0.0.1, for tests: SOAP
// 1.1 at "/sdk" with the answers and faults a vCenter writes for the
// operations the agent uses (the service content, login and logout with
// the session cookie, the property collector with traversal specs, the
// search index, ReconfigVM_Task, the datastore browser with its searches of
// one folder and of a folder tree, the file manager's move and delete, the
// virtual disk manager and tasks), and the datastores' HTTP file access
// (GET and PUT of "/folder/<path>?dcPath=<datacenter>&dsName=<datastore>"
// within the session). Requests are checked as a server reads them: the
// session cookie, the SOAPAction, the references named, and the element
// order of the request types (a request out of the schema's order is
// answered with an InvalidRequest fault).
namespace nuvra::fake_vsphere {

using vsphereapi::ManagedObjectReference;
using vsphereapi::Node;

// One request as the fake saw it.
struct Call {
  std::string Method;
  std::string SOAPAction;
  std::string UserAgent;
  std::string Body;
  std::string Fault;  // the fault type answered, empty on success
};

// Values of the builders below: a leaf, a typed element, a reference.
Node Leaf(std::string name, std::string text);
Node Typed(std::string name, std::string type, std::vector<Node> children = {});

// Devices of config.hardware.device.
Node ScsiController(int32_t key, int32_t busNumber, std::string type = "ParaVirtualSCSIController",
                    int32_t scsiCtlrUnitNumber = 7);
Node IdeController(int32_t key, int32_t busNumber);
// A disk on a flat version 2 backing (or another backing type, for tests of
// what is not one).
Node Disk(int32_t key, int32_t controllerKey, int32_t unitNumber, std::string fileName,
          int64_t capacityInBytes, std::string backingType = "VirtualDiskFlatVer2BackingInfo",
          std::string label = "");
Node Nic(int32_t key, int32_t controllerKey, int32_t unitNumber);

struct Guest {
  std::string ToolsInstallType;    // "guestToolsTarInstall", empty: not written
  std::string ToolsVersionStatus;  // "guestToolsCurrent", "guestToolsNotInstalled"
};

struct Option {
  std::string Key;
  std::string Type;  // "xsd:string", "xsd:int", "xsd:boolean"
  std::string Value;
};

struct VM {
  std::string Name;
  std::string Uuid;  // BIOS UUID, config.uuid
  int32_t NumCpu = 2;
  int32_t MemoryMB = 4096;
  // The controllers' "device" lists are filled from the others'
  // controllerKey.
  std::vector<Node> Devices;
  std::vector<Option> ExtraConfig;
  bool HasConfig = true;
  std::optional<Guest> GuestInfo;
};

struct DatastoreSummary {
  std::string Type = "VMFS";
  int64_t Capacity = 107374182400;
  int64_t FreeSpace = 53687091200;
  bool Accessible = true;
};

struct ComputeSummary {
  int64_t TotalMemory = 68719476736;
  int16_t NumCpuCores = 16;
  int16_t NumCpuThreads = 32;
};

struct Allocation {
  std::optional<int64_t> Reservation;
  std::optional<bool> ExpandableReservation;
  std::optional<int64_t> Limit;
};

class FakeVSphere {
 public:
  struct Options {
    std::string User = "administrator@vsphere.local";
    std::string Password = "s3cret&<pass>";
    // Both set: HTTPS with this certificate and key.
    std::string CertFile;
    std::string KeyFile;
  };
  FakeVSphere();
  explicit FakeVSphere(Options options);
  ~FakeVSphere();
  FakeVSphere(const FakeVSphere&) = delete;
  FakeVSphere& operator=(const FakeVSphere&) = delete;

  // "http://127.0.0.1:<port>" (or https), the server's base URL: the
  // endpoint is "/sdk" below it.
  std::string URL() const;

  // The inventory; each call returns the new object's id.
  std::string RootFolder() const { return "group-d1"; }
  std::string AddFolder(const std::string& parent, const std::string& name);
  // A datacenter with its "vm", "host", "datastore" and "network" folders.
  std::string AddDatacenter(const std::string& parentFolder, const std::string& name);
  // The folder "vm", "host", "datastore" or "network" of a datacenter.
  std::string DatacenterFolder(const std::string& datacenter, const std::string& which) const;
  std::string AddDatastore(const std::string& folder, const std::string& name,
                           DatastoreSummary summary = {});
  std::string AddVM(const std::string& folder, const VM& vm);
  // A standalone host's compute resource, or a cluster, with its root pool
  // "Resources" and the datastores it reaches.
  std::string AddComputeResource(const std::string& folder, const std::string& name, bool cluster,
                                 ComputeSummary summary = {},
                                 std::vector<std::string> datastores = {});
  std::string RootPool(const std::string& computeResource) const;
  std::string AddResourcePool(const std::string& parentPool, const std::string& name,
                              Allocation cpu = {}, Allocation memory = {});
  // A file on a datastore ("disks/etcd.vmdk"); disks answer
  // QueryVirtualDiskUuid with uuid. Folders above a file exist with it.
  void AddFile(const std::string& datastore, const std::string& path, std::string uuid = "");
  // A file with content, as an upload leaves it.
  void PutFile(const std::string& datastore, const std::string& path, std::string content);
  // An empty folder.
  void AddDatastoreFolder(const std::string& datastore, const std::string& path);
  // The content of a file; none when there is no such file.
  std::optional<std::string> FileContent(const std::string& datastore,
                                         const std::string& path) const;
  // Every file's path on the datastore, in order.
  std::vector<std::string> Files(const std::string& datastore) const;

  // The next task of the method ends with the fault.
  void FailNextTask(const std::string& method, const std::string& faultType,
                    const std::string& message);
  // The next file transfer of the method ("GET", "PUT") is answered with
  // the HTTP status.
  void FailNextTransfer(const std::string& method, int status);
  // How many reads of a new task's info show it "running" (-1: for ever).
  void SetTaskRunningReads(int reads);
  // Answers of the method wait this long.
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);

  // The devices of a virtual machine as they stand.
  std::vector<Node> Devices(const std::string& vm) const;
  std::vector<Call> Calls() const;
  int Count(const std::string& method) const;
  void ClearCalls();
  // Sessions logged in and not logged out.
  int OpenSessions() const;
  // Forgets every session, as a server does when they time out: their next
  // request is answered with NotAuthenticated.
  void ExpireSessions();
  // Logins from now on need this password.
  void SetPassword(std::string password);
  // While set, every session is refused as not authenticated right after
  // its login.
  void SetRejectSessions(bool reject);

 private:
  struct Object {
    std::string Type;
    std::vector<std::pair<std::string, Node>> Props;  // in the order the server lists them
    Node* Get(const std::string& name);
    const Node* Get(const std::string& name) const;
    void Set(const std::string& name, Node value);
  };
  struct Fault {
    std::string Type;
    std::string Message;
  };
  struct TaskScript {
    int reads = 0;  // reads left "running"; -1: for ever
    Node final;     // the info once the task has ended
  };

  struct File {
    std::string Uuid;
    std::string Content;
    int64_t Size = 0;
    std::string Modified;  // xsd:dateTime
  };

  void serve(const httplib::Request& req, httplib::Response& res);
  // GET and PUT of the file access.
  void transfer(const httplib::Request& req, httplib::Response& res);
  // The session named by the request's cookie, when the server knows it.
  bool authenticated(const httplib::Request& req) const;
  // The answer element's children, or a fault.
  std::optional<Fault> dispatch(const std::string& method, const Node& op, std::vector<Node>& out);
  std::optional<Fault> retrieveProperties(const Node& op, std::vector<Node>& out);
  std::optional<Fault> findByUuid(const Node& op, std::vector<Node>& out);
  std::optional<Fault> findByInventoryPath(const Node& op, std::vector<Node>& out);
  std::optional<Fault> reconfigure(const Node& op, std::vector<Node>& out);
  std::optional<Fault> searchDatastore(const Node& op, std::vector<Node>& out);
  std::optional<Fault> queryDiskUuid(const Node& op, std::vector<Node>& out);
  std::optional<Fault> searchSubFolders(const Node& op, std::vector<Node>& out);
  std::optional<Fault> moveFile(const Node& op, std::vector<Node>& out);
  std::optional<Fault> deleteFile(const Node& op, std::vector<Node>& out);
  // The scripted failure of the method's next task, taken.
  std::optional<Fault> takeFailure(const std::string& method);
  // Every folder of the datastore, those that hold files included
  // (without the root, "").
  std::set<std::string> folders(const std::string& datastore) const;
  bool folderExists(const std::string& datastore, const std::string& folder) const;
  // The entries directly in the folder that match a HostDatastoreBrowserSearchSpec,
  // in name order.
  std::vector<Node> entries(const std::string& datastore, const std::string& folder,
                            const Node* spec) const;
  std::string inventoryPath(const std::string& id) const;
  // Makes a task of the method on entity with its outcome.
  Node newTask(const std::string& method, const std::string& entity, std::optional<Fault> fault,
               std::optional<Node> result);
  Node taskInfo(const std::string& task);

  std::string add(const std::string& type, const std::string& prefix, const std::string& parent,
                  const std::string& name, const std::string& childProperty = "childEntity");
  void addChild(const std::string& parent, const std::string& property, const std::string& child);
  Node refNode(const std::string& id, const std::string& name = "val") const;
  std::string typeOf(const std::string& id) const;
  bool isA(const std::string& type, const std::string& base) const;
  std::string datacenterOf(std::string id) const;
  // The datastore of "[name] path" within the datacenter (any when empty).
  std::string datastoreByName(const std::string& datacenter, const std::string& name) const;
  void relinkControllers(Node& config);

  Options options_;  // Password guarded by mu_
  std::unique_ptr<httplib::Server> server_;
  std::future<bool> serving_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  std::map<std::string, Object> objects_;
  std::map<std::string, std::string> sessions_;  // cookie value -> user
  // datastore id -> path -> file
  std::map<std::string, std::map<std::string, File>> files_;
  // datastore id -> folders made empty
  std::map<std::string, std::set<std::string>> folders_;
  std::map<std::string, int> failTransfer_;  // method -> status
  bool rejectSessions_ = false;
  std::map<std::string, Fault> failNext_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, TaskScript> tasks_;
  int taskRunningReads_ = 0;
  int nextID_ = 100;
  int nextDeviceKey_ = 2100;
  std::vector<Call> calls_;
};

}  // namespace nuvra::fake_vsphere
