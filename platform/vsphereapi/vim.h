#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/vsphereapi/node.h"
#include "platform/vsphereapi/soap.h"

// The operations of the vSphere Web Services API that the agent uses, each
// one request written in the schema's element order and its answer read
// into plain records.
namespace nuvra::vsphereapi {

struct AboutInfo {
  std::string Name;
  std::string FullName;
  std::string Version;
  std::string ApiType;     // "VirtualCenter" or "HostAgent"
  std::string ApiVersion;  // "7.0.3.0"
};

// The managed objects every session starts from.
struct ServiceContent {
  ManagedObjectReference RootFolder;
  ManagedObjectReference PropertyCollector;
  ManagedObjectReference SearchIndex;
  ManagedObjectReference SessionManager;
  ManagedObjectReference FileManager;
  ManagedObjectReference VirtualDiskManager;
  AboutInfo About;
};

struct UserSession {
  std::string Key;
  std::string UserName;
};

// The newest API version whose types this client reads; a newer server is
// spoken to in this version.
inline constexpr std::string_view kMaxApiVersion = "8.0.0.0";

// The version to speak to a server that reports apiVersion: that one, or
// kMaxApiVersion when the server's is newer.
std::string NegotiateVersion(std::string_view apiVersion);

[[nodiscard]] Result<ServiceContent> RetrieveServiceContent(SoapClient& soap,
                                                            const CallContext& ctx);
// Login of the session manager. The password is refused toward a plain-HTTP
// endpoint that is not on a loopback address, where anyone on the path
// could read it.
[[nodiscard]] Result<UserSession> Login(SoapClient& soap, const CallContext& ctx,
                                        const ManagedObjectReference& sessionManager,
                                        const std::string& userName, const std::string& password,
                                        const std::string& locale);
// Ends the session; the client forgets its cookie.
[[nodiscard]] Status Logout(SoapClient& soap, const CallContext& ctx,
                            const ManagedObjectReference& sessionManager);

// The property collector's request: which properties of which types, read
// from which objects. A traversal spec leads from an object of its type
// (or a type derived from it) through the property at path to further
// objects.
struct PropertySpec {
  std::string Type;
  bool All = false;  // every property; PathSet is then not sent
  std::vector<std::string> PathSet;
};
struct TraversalSpec {
  std::string Name;
  std::string Type;
  std::string Path;
  bool Skip = false;
  std::vector<std::string> SelectNames;  // further specs, by name
};
struct ObjectSpec {
  ManagedObjectReference Obj;
  bool Skip = false;
  std::vector<TraversalSpec> SelectSet;
};
struct PropertyFilterSpec {
  std::vector<PropertySpec> PropSet;
  std::vector<ObjectSpec> ObjectSet;
};

struct DynamicProperty {
  std::string Name;
  Node Val;
};
// The properties of one object, in the server's order.
struct ObjectContent {
  ManagedObjectReference Obj;
  std::vector<DynamicProperty> PropSet;
  std::vector<std::string> MissingPaths;  // properties the server could not read

  // The value of the property name; null when it is not set.
  const Node* Get(std::string_view name) const;
};

// RetrieveProperties: every object that matches, in the server's order.
[[nodiscard]] Result<std::vector<ObjectContent>> RetrieveProperties(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& collector,
    const PropertyFilterSpec& spec);

// The named properties (all of them when names is empty) of objects, all of
// one type or of several: one request, with one PropertySpec
// per type. No objects: fails with "object references is empty" before
// any request.
[[nodiscard]] Result<std::vector<ObjectContent>> RetrieveObjects(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& collector,
    const std::vector<ManagedObjectReference>& objects, const std::vector<std::string>& names);

// FindByUuid of the search index; none when nothing matches.
[[nodiscard]] Result<std::optional<ManagedObjectReference>> FindByUuid(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& searchIndex,
    const std::optional<ManagedObjectReference>& datacenter, const std::string& uuid, bool vmSearch,
    std::optional<bool> instanceUuid);
// FindByInventoryPath of the search index; none when nothing is there.
[[nodiscard]] Result<std::optional<ManagedObjectReference>> FindByInventoryPath(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& searchIndex,
    const std::string& inventoryPath);

// One entry of a VirtualMachineConfigSpec's deviceChange: "add", "edit" or
// "remove", no file operation unless given, and the device as a value
// (a new one made with the device helpers, or one read from the server).
struct DeviceConfigSpec {
  std::string Operation;
  std::string FileOperation;  // empty: none
  Node Device;
};
// ReconfigVM_Task with a VirtualMachineConfigSpec that holds only deviceChange;
// returns the task.
[[nodiscard]] Result<ManagedObjectReference> ReconfigVMTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& vm,
    const std::vector<DeviceConfigSpec>& deviceChange);

struct FileQueryFlags {
  bool FileType = false;
  bool FileSize = false;
  bool Modification = false;
  bool FileOwner = false;
};
struct DatastoreSearchSpec {
  FileQueryFlags Details;
  std::vector<std::string> MatchPattern;
};
// SearchDatastore_Task of a datastore browser on the folder datastorePath
// ("[ds1] disks"); returns the task, whose result is a
// HostDatastoreBrowserSearchResults.
[[nodiscard]] Result<ManagedObjectReference> SearchDatastoreTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& browser,
    const std::string& datastorePath, const DatastoreSearchSpec& spec);

// SearchDatastoreSubFolders_Task: the same search in the folder and every
// folder below it; the task's result is an
// ArrayOfHostDatastoreBrowserSearchResults, one per folder.
[[nodiscard]] Result<ManagedObjectReference> SearchDatastoreSubFoldersTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& browser,
    const std::string& datastorePath, const DatastoreSearchSpec& spec);

// MoveDatastoreFile_Task of the file manager, between datastore paths
// ("[ds1] a/b"); force replaces a file at the destination. Returns the task.
[[nodiscard]] Result<ManagedObjectReference> MoveDatastoreFileTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& fileManager,
    const std::string& sourceName, const std::optional<ManagedObjectReference>& sourceDatacenter,
    const std::string& destinationName,
    const std::optional<ManagedObjectReference>& destinationDatacenter, bool force);
// DeleteDatastoreFile_Task of the file manager (a folder goes with all it
// holds). Returns the task.
[[nodiscard]] Result<ManagedObjectReference> DeleteDatastoreFileTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& fileManager,
    const std::string& name, const std::optional<ManagedObjectReference>& datacenter);

// QueryVirtualDiskUuid of the virtual disk manager: the UUID text as the
// server writes it ("60 00 C2 9a ...").
[[nodiscard]] Result<std::string> QueryVirtualDiskUuid(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& virtualDiskManager,
    const std::string& name, const std::optional<ManagedObjectReference>& datacenter);

// How task waits poll the task's state: a first pause that doubles up to a
// longest one, and an overall bound after which the wait gives up (the
// task itself goes on on the server). Time measures the bound and sleeps
// the pauses; the call's deadline is always the system's.
struct TaskWait {
  Duration FirstPause{200 * Duration::kMillisecond};
  Duration MaxPause{2 * Duration::kSecond};
  Duration Bound{30 * Duration::kMinute};
  Timing Time;
};

// The end of a task, read through the property collector: its info when
// it succeeded (Result holds the task's result, when it has one); the
// task's fault as an error (MethodFaultError) when it failed. The wait ends
// early at the context's deadline and fails with
// "task <ref> did not end within <bound>" past the bound.
struct TaskInfo {
  std::string State;
  std::optional<Node> Result;
};
[[nodiscard]] Result<TaskInfo> WaitForTask(SoapClient& soap, const CallContext& ctx,
                                           const ManagedObjectReference& collector,
                                           const ManagedObjectReference& task,
                                           const TaskWait& wait);

}  // namespace nuvra::vsphereapi
