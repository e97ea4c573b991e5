/*
 * Finds out from the instance metadata service which VM it runs on, and reads or changes that VM,
 * its scale set and disks through Resource Manager. NewClient copies the process-wide options and
 * builds the token source and metadata reader from them, so SetOptions has to run before it to
 * have an effect. A call on the machine itself first asks the metadata for its name, then builds a
 * fresh compute client for the request. Answers are decoded through json::Fields, and failures
 * come back as Result errors wrapped with the operation's context. Attaching a disk is a read, an
 * edit of the data-disk list, a write and a wait.
 */
#include "agent/pkg/utils/azure/client.h"

#include <mutex>

#include "agent/pkg/log/log.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::azure {
namespace {

const log::Logger logger = log::New("azureutil");

// The process-wide options together with their lock. SetOptions and GetOptions hold mu for the
// whole copy or move, because Options contains strings and a shared pointer that must not be read
// half replaced.
struct OptionsSlot {
  std::mutex mu;
  Options options;  // guarded by mu
};

// The slot is built on first use, and C++ makes that initialisation thread-safe. It can therefore
// be used during the static initialisation of another source file too.
OptionsSlot& Slot() {
  static OptionsSlot slot;
  return slot;
}

// Azure's answers are read as its own SDK reads them: keys in any letter
// case, a field of another type an error that names it.
constexpr json::FieldsOptions kAnyCase{.AnyCase = true};

// Reads one list entry without returning errors itself. A field of the wrong type is recorded by
// way of d and comes out at the Finish call of the root Fields in ReadDataDisks, with its full
// path, such as properties.storageProfile.dataDisks.lun. Callers must not use the returned entry
// before that check.
DataDisk ReadDataDisk(const json::Fields& d) {
  DataDisk out;
  out.Lun = d.Int32("lun");
  out.Name = d.Text("name");
  out.Caching = d.Text("caching");
  out.CreateOption = d.Text("createOption");
  const json::Fields managed = d.Object("managedDisk");
  out.StorageAccountType = managed.Text("storageAccountType");
  out.ManagedDiskID = managed.Text("id");
  return out;
}

// The data-disk entries of a VM record; an error names the first field of
// the record's path to them (or in them) that has another type.
Result<std::vector<DataDisk>> ReadDataDisks(const nlohmann::json& document) {
  const json::Fields f(document, "VirtualMachine", kAnyCase);
  std::vector<DataDisk> out;
  for (const json::Fields& d :
       f.Object("properties").Object("storageProfile").Objects("dataDisks")) {
    out.push_back(ReadDataDisk(d));
  }
  // The loop may have gathered entries with fields that failed to read. Finish hands out the list
  // if no read failed, and the recorded error otherwise.
  return f.Finish(std::move(out));
}

// Turns a service answer into a VirtualMachine and keeps the document itself beside the decoded
// fields. The document is taken by value so that it can be moved into the result at the end.
Result<VirtualMachine> ParseVirtualMachine(nlohmann::json document) {
  auto disks = ReadDataDisks(document);
  if (!disks) return std::unexpected(disks.error());
  // This is a second reader with its own error state, so the check made for the disks does not
  // cover name and location; they need the ok() test below.
  const json::Fields f(document, "VirtualMachine", kAnyCase);
  VirtualMachine vm;
  vm.Name = f.Text("name");
  vm.Location = f.Text("location");
  if (!f.ok()) return std::unexpected(f.status().error());
  vm.DataDisks = std::move(*disks);
  // The move comes last because the reads above work on document, which is left in an unspecified
  // state afterwards.
  vm.Document = std::move(document);
  return vm;
}

// The data-disk list of a VM record as read, with entry added. Entries
// are sent back as the service gave them.
Result<nlohmann::json> DataDisksWith(const nlohmann::json& document, const DataDisk& entry) {
  // The decoded entries are thrown away; this call is here for its type check of the whole path.
  // After it, the raw list can be copied without losing keys that DataDisk has no field for.
  if (auto present = ReadDataDisks(document); !present) return std::unexpected(present.error());
  nlohmann::json list = nlohmann::json::array();
  const json::Fields f(document, "VirtualMachine", kAnyCase);
  // Without a dataDisks member, list stays the empty array and the result holds entry alone.
  // Otherwise the raw list is copied, so the document is left unchanged.
  if (const auto* disks = f.Object("properties").Object("storageProfile").Raw("dataDisks")) {
    list = *disks;
  }
  list.push_back(entry.ToJSON());
  return list;
}

// Replaces the data-disk list inside a record read from the service. The
// record's shape was checked by DataDisksWith: its properties and storage
// profile are objects or absent.
void SetDataDisks(nlohmann::json& record, nlohmann::json disks) {
  // The lookup ignores letter case so that a record with "Properties" is edited in that member.
  // Plain indexing with "properties" would add a second member beside it and leave the old list in
  // place.
  nlohmann::json* properties = json::MemberAnyCase(record, "properties");
  if (properties == nullptr || properties->is_null()) {
    properties = &(record["properties"] = nlohmann::json::object());
  }
  // The pointer is taken after any insertion one level up, so it refers to a member that is part
  // of record. The same holds for the list below.
  nlohmann::json* profile = json::MemberAnyCase(*properties, "storageProfile");
  if (profile == nullptr || profile->is_null()) {
    profile = &((*properties)["storageProfile"] = nlohmann::json::object());
  }
  nlohmann::json* present = json::MemberAnyCase(*profile, "dataDisks");
  // Indexing creates the member with a null value, which the assignment below then replaces with
  // the list.
  if (present == nullptr) present = &(*profile)["dataDisks"];
  *present = std::move(disks);
}

// Puts the context in front of the cause, giving texts such as "cannot get disk:
// resourceGroup=nuvra-rg, diskName=nope: Resource Manager answered 404".
Error Wrapped(const Error& cause, const std::string& context) {
  return Error::Wrap(cause, context);
}

}  // namespace

// Replaces the options as a whole. Clients that exist already keep the copy they were built with.
void SetOptions(Options options) {
  std::lock_guard lock(Slot().mu);
  Slot().options = std::move(options);
}

// Returns a copy, made before the lock is released, so the caller can read it without holding mu.
Options GetOptions() {
  std::lock_guard lock(Slot().mu);
  return Slot().options;
}

// Writes the entry in the form the service takes in a dataDisks list. Both attach methods get
// their new element from here by way of DataDisksWith.
nlohmann::json DataDisk::ToJSON() const {
  nlohmann::json managed = nlohmann::json::object();
  // An empty type leaves the key out instead of sending an empty string. The scale-set attach
  // relies on this, as it passes no type.
  if (!StorageAccountType.empty()) managed["storageAccountType"] = StorageAccountType;
  managed["id"] = ManagedDiskID;
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string. An element of another form would make the whole value an array.
  return {{"lun", Lun},
          {"name", Name},
          {"caching", Caching},
          {"createOption", CreateOption},
          {"managedDisk", managed}};
}

// The lambda assembles the options inside the initializer list, so that client_ is constructed
// once with its final settings. The arguments are moved from and must not be used after it.
InstanceMetadata::InstanceMetadata(std::string baseURL, Timing time,
                                   std::shared_ptr<http::Client> http)
    : client_([&] {
        azureapi::MetadataOptions o;
        o.BaseURL = std::move(baseURL);
        o.Retry.Time = std::move(time);
        o.Client = std::move(http);
        return o;
      }()) {}

// Returns the answer as text in the requested format. Get builds on it with "json" and adds the
// parsing and the shape check.
Result<std::string> InstanceMetadata::queryMetadata(std::string_view path,
                                                    std::string_view format) const {
  return client_.Query(path, format);
}

// Fails in three separate ways: the query fails, the text is no JSON, or the JSON is no object. An
// answer of ["x"] parses but ends in the third error.
Result<nlohmann::json> InstanceMetadata::Get(std::string_view path) const {
  auto body = queryMetadata(path, "json");
  if (!body) return std::unexpected(body.error());
  auto j = json::Parse(*body);
  if (!j) return std::unexpected(Error("invalid JSON in the instance metadata"));
  if (!j->is_object()) return std::unexpected(Error("instance metadata is not a JSON object"));
  return j;
}

// Reads the compute document in one request, so the names, location and tags in the result belong
// to the same answer.
Result<ComputeMetadata> InstanceMetadata::GetComputeMetadata() const {
  auto j = Get("instance/compute");
  if (!j) return std::unexpected(j.error());
  const json::Fields f(*j, "ComputeMetadata", kAnyCase);
  // The values are matched to ComputeMetadata by position, and they are strings throughout, so a
  // changed field order would still compile and swap them silently. The reads run left to right
  // and are complete before Finish checks for an error.
  return f.Finish(ComputeMetadata{f.Text("vmId"), f.Text("name"), f.Text("vmScaleSetName"),
                                  f.Text("location"), f.Text("tags")});
}

// Asks for the first address of the first network interface, as the two zeros in the path say.
Result<IPAddress> InstanceMetadata::GetPrimaryIPAddress() const {
  auto j = Get("instance/network/interface/0/ipv4/ipAddress/0");
  if (!j) return std::unexpected(j.error());
  const json::Fields f(*j, "IPAddress", kAnyCase);
  // Matching without regard to case matters here: the service may answer with "privateIpAddress",
  // which an exact lookup of "privateIPAddress" would miss.
  return f.Finish(IPAddress{f.Text("privateIPAddress"), f.Text("publicIPAddress")});
}

// Walks the string once, from one ";" to the next. Nothing is trimmed and empty pieces count, so
// an empty string gives one entry with an empty key and value.
std::map<std::string, std::string> ParseTags(std::string_view tags) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t semi = tags.find(';', at);
    // For the last piece there is no ";" and npos serves as the length, which takes the rest of
    // the string. With "a:1;" the second round starts at 4, the string's size, where substr is
    // still valid and yields an empty piece.
    const std::string_view piece =
        tags.substr(at, semi == std::string_view::npos ? semi : semi - at);
    const size_t colon = piece.find(':');
    std::string value;
    if (colon != std::string_view::npos) {
      const size_t next = piece.find(':', colon + 1);
      value = std::string(
          piece.substr(colon + 1, next == std::string_view::npos ? next : next - colon - 1));
    }
    // Without a colon, substr(0, npos) makes the whole piece the key. Assigning through operator[]
    // lets a later duplicate win, where insert would keep the first.
    out[std::string(piece.substr(0, colon))] = std::move(value);
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  return out;
}

// Searches from the end because scale-set names may contain underscores themselves: in
// "k8s_nodes_12" the last one is at 9, and the id is "12".
Result<std::string> getScaleSetVMInstanceID(std::string_view vmName) {
  const size_t underscore = vmName.rfind('_');
  if (underscore == std::string_view::npos) {
    return std::unexpected(Errorf("%s is not a VMSS instance", vmName));
  }
  // A name that ends in "_" gives an empty id and no error, since substr at the string's size is
  // valid.
  return std::string(vmName.substr(underscore + 1));
}

// Builds the parts in the order config, token, metadata, and stops at the first error, so an empty
// tenant is reported before an empty client id or secret.
Result<std::unique_ptr<Client>> NewClient(const std::string& resourceGroup,
                                          const std::string& clientID,
                                          const std::string& clientSecret,
                                          const std::string& tenantID,
                                          const std::string& subscriptionID) {
  // The client id and secret are replaced by fixed asterisks in the format string and are not
  // passed as arguments, so they cannot reach the log through this line.
  logger.Debugf(
      "NewClient: resourceGroupName=%s, clientID=*****, clientSecret=*****, tenantID=%s, "
      "subscriptionID=%s",
      resourceGroup, tenantID, subscriptionID);
  // One snapshot serves the token source, the metadata reader and the client, so a SetOptions call
  // made meanwhile cannot give them differing settings.
  const Options options = GetOptions();
  auto oauth = azureapi::NewOAuthConfig(options.ActiveDirectoryURL, tenantID);
  if (!oauth) return std::unexpected(Wrapped(oauth.error(), "cannot create OAuth config"));
  azureapi::ServicePrincipalOptions spo;
  spo.Time = options.Time;
  spo.Retry.Time = options.Time;
  spo.Client = options.Http;
  // The token is requested for the constant Resource Manager endpoint, not for
  // options.ResourceManagerURL. Pointing the requests at another URL leaves the resource named in
  // the token request unchanged.
  auto token = azureapi::NewServicePrincipalToken(*oauth, clientID, clientSecret,
                                                  azureapi::kResourceManagerEndpoint, spo);
  if (!token) return std::unexpected(Wrapped(token.error(), "cannot create OAuth token provider"));
  auto metadata =
      std::make_shared<InstanceMetadata>(options.MetadataURL, options.Time, options.Http);
  return std::make_unique<Client>(resourceGroup, clientID, clientSecret, tenantID, subscriptionID,
                                  std::move(metadata), std::move(*token), options);
}

// Stores what it is given and makes no request. The metadata reader and the token source are held
// by shared pointers, so a caller may keep using them too.
Client::Client(std::string resourceGroupName, std::string clientID, std::string clientSecret,
               std::string tenantID, std::string subscriptionID,
               std::shared_ptr<InstanceMetadata> metadata,
               std::shared_ptr<oauth2::TokenSource> tokenProvider, Options options)
    : resourceGroupName_(std::move(resourceGroupName)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      tenantID_(std::move(tenantID)),
      subscriptionID_(std::move(subscriptionID)),
      metadata_(std::move(metadata)),
      tokenProvider_(std::move(tokenProvider)),
      options_(std::move(options)) {}

// Builds a compute client from the stored options for a single operation. The clients share
// tokenProvider_ and the configured HTTP client; the error is returned bare because the callers
// add their own context.
Result<azureapi::ComputeClient> Client::createComputeClient() const {
  azureapi::ResourceManagerOptions o;
  o.Endpoint = options_.ResourceManagerURL;
  o.Token = tokenProvider_;
  o.Client = options_.Http;
  o.Retry.Time = options_.Time;
  // These two govern WaitForCompletion in the attach methods: the pause between polls and the
  // limit on the whole wait.
  o.PollInterval = options_.PollInterval;
  o.PollBound = options_.PollBound;
  o.Time = options_.Time;
  auto rm = azureapi::ResourceManagerClient::New(std::move(o));
  if (!rm) return std::unexpected(rm.error());
  return azureapi::ComputeClient(std::move(*rm), subscriptionID_);
}

// Scale sets, their VMs, stand-alone VMs and disks are served by the same ComputeClient type, so
// this and the three functions below differ in name alone.
Result<azureapi::ComputeClient> Client::createVirtualMachineScaleSetsClient() const {
  return createComputeClient();
}
Result<azureapi::ComputeClient> Client::createScaleSetVirtualMachineClient() const {
  return createComputeClient();
}
Result<azureapi::ComputeClient> Client::createVirtualMachineClient() const {
  return createComputeClient();
}
Result<azureapi::ComputeClient> Client::createDiskClient() const { return createComputeClient(); }

// Sends a metadata request on every call. Methods that need several values therefore call it once
// and take them from the one result.
Result<ComputeMetadata> Client::computeMetadata() const {
  auto m = metadata_->GetComputeMetadata();
  if (!m) return std::unexpected(Wrapped(m.error(), "cannot get instance metadata"));
  return m;
}

Result<std::string> Client::GetVirtualMachineName() const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  return m->VirtualMachineName;
}

// An empty name is a success and marks a stand-alone VM. A failed request stays an error, so a
// caller can tell the two apart.
Result<std::string> Client::GetScaleSetName() const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  return m->ScaleSetName;
}

Result<std::string> Client::GetVirtualMachineScaleSetName() const { return GetScaleSetName(); }

// Uses the network document, not the compute document behind the other getters, hence its own
// wrapping of the error.
Result<std::string> Client::GetVirtualMachineInternalIP() const {
  auto ip = metadata_->GetPrimaryIPAddress();
  if (!ip) return std::unexpected(Wrapped(ip.error(), "cannot get instance metadata"));
  return ip->PrivateIP;
}

Result<std::map<std::string, std::string>> Client::GetVirtualMachineTags() const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  return ParseTags(m->Tags);
}

// Takes the scale set's name from the caller and asks Resource Manager, whereas
// GetVirtualMachineTags reads the VM's tags from the metadata.
Result<std::map<std::string, std::string>> Client::GetVirtualMachineScaleSetTags(
    const std::string& scaleSetName) const {
  logger.Debugf("GetVirtualMachineScaleSetTags: resourceGroup=%s, scaleSetName=%s",
                resourceGroupName_, scaleSetName);
  auto client = createVirtualMachineScaleSetsClient();
  if (!client) return std::unexpected(Wrapped(client.error(), "cannot create Azure API client"));
  auto ss = client->GetVirtualMachineScaleSet(resourceGroupName_, scaleSetName);
  if (!ss)
    return std::unexpected(Wrapped(ss.error(), Sprintf("cannot get VMSS '%s'", scaleSetName)));
  // Tags whose value is absent (null) are skipped.
  const json::Fields f(*ss, "VirtualMachineScaleSet", kAnyCase);
  auto tags = f.TextMap("tags");
  // A tag of another type does not stop TextMap, which returns a plain map; without this check an
  // incomplete map could pass for the full set of tags.
  if (!f.ok()) {
    return std::unexpected(
        Wrapped(f.status().error(), Sprintf("cannot get VMSS '%s'", scaleSetName)));
  }
  return tags;
}

// Takes the VM's name from the metadata and its record from Resource Manager. A record that
// arrives but has a field of the wrong type is reported with the same context as a failed request.
Result<VirtualMachine> Client::GetVirtualMachine() const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  logger.Debugf("GetVirtualMachine: resourceGroup=%s, vmName=%s", resourceGroupName_,
                m->VirtualMachineName);
  auto client = createVirtualMachineClient();
  if (!client) return std::unexpected(Wrapped(client.error(), "cannot create Azure API client"));
  // The last argument asks for the instance view along with the record. The attach method reads
  // the same VM without it.
  auto vm = client->GetVirtualMachine(resourceGroupName_, m->VirtualMachineName, "instanceView");
  if (!vm) {
    return std::unexpected(Wrapped(vm.error(), Sprintf("cannot get VM information: "
                                                       "resourceGroup=%s, vmName=%s",
                                                       resourceGroupName_, m->VirtualMachineName)));
  }
  auto parsed = ParseVirtualMachine(std::move(*vm));
  if (!parsed) {
    return std::unexpected(
        Wrapped(parsed.error(), Sprintf("cannot get VM information: "
                                        "resourceGroup=%s, vmName=%s",
                                        resourceGroupName_, m->VirtualMachineName)));
  }
  return parsed;
}

// Addresses the VM by scale set and instance id instead of by name. For "masters_2" the id "2" is
// cut from the VM name, while the set's name comes from the metadata field. A stand-alone name
// such as "master-0" fails before any Resource Manager request.
Result<VirtualMachine> Client::GetScaleSetVirtualMachine() const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  auto id = getScaleSetVMInstanceID(m->VirtualMachineName);
  if (!id) {
    return std::unexpected(
        Wrapped(id.error(),
                Sprintf("cannot extract VMSS instanceId from vmName: %s", m->VirtualMachineName)));
  }
  logger.Debugf("GetScaleSetVirtualMachine: resourceGroup=%s, scaleSetName=%s, instanceId=%s",
                resourceGroupName_, m->ScaleSetName, *id);
  auto client = createScaleSetVirtualMachineClient();
  if (!client) return std::unexpected(Wrapped(client.error(), "cannot create Azure API client"));
  auto vm = client->GetScaleSetVM(resourceGroupName_, m->ScaleSetName, *id);
  if (!vm) {
    return std::unexpected(
        Wrapped(vm.error(), Sprintf("cannot get ScaleSet VM information: resourceGroup=%s, "
                                    "scaleSetName=%s, vmName=%s",
                                    resourceGroupName_, m->ScaleSetName, *id)));
  }
  auto parsed = ParseVirtualMachine(std::move(*vm));
  if (!parsed) {
    return std::unexpected(
        Wrapped(parsed.error(), Sprintf("cannot get ScaleSet VM information: resourceGroup=%s, "
                                        "scaleSetName=%s, vmName=%s",
                                        resourceGroupName_, m->ScaleSetName, *id)));
  }
  return parsed;
}

// Looks the disk up by name in the client's resource group. The result can be passed to the attach
// methods, which use its name, id and, for a stand-alone VM, its SKU.
Result<Disk> Client::GetDisk(const std::string& diskName) const {
  logger.Debugf("GetDisk: resourceGroup=%s, diskName=%s", resourceGroupName_, diskName);
  auto client = createDiskClient();
  if (!client) return std::unexpected(Wrapped(client.error(), "cannot create Azure API client"));
  auto d = client->GetDisk(resourceGroupName_, diskName);
  if (!d) {
    return std::unexpected(Wrapped(
        d.error(),
        Sprintf("cannot get disk: resourceGroup=%s, diskName=%s", resourceGroupName_, diskName)));
  }
  const json::Fields f(*d, "Disk", kAnyCase);
  // A "sku" that is a text instead of an object is recorded in f through the nested reader, which
  // is why ok() is tested after the last read and before disk is used.
  Disk disk{f.Text("name"), f.Text("id"), f.Object("sku").Text("name")};
  if (!f.ok()) {
    return std::unexpected(Wrapped(
        f.status().error(),
        Sprintf("cannot get disk: resourceGroup=%s, diskName=%s", resourceGroupName_, diskName)));
  }
  return disk;
}

// Reads the VM, adds the entry to its list, sends the list and waits. The steps up to the PUT
// change nothing at the service, so an error from them leaves the VM as it was.
Result<DataDisk> Client::AttachDiskToVirtualMachine(const Disk& disk, int32_t lun) const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  const std::string& vmName = m->VirtualMachineName;
  logger.Debugf("AttachDiskToVirtualMachine: resourceGroup=%v, vmName=%v, diskName=%v, lun=%v",
                resourceGroupName_, vmName, disk.Name, lun);
  auto client = createVirtualMachineClient();
  if (!client) return std::unexpected(Wrapped(client.error(), "cannot create Azure API client"));

  // Filled by position: lun, name, caching, create option, storage account type, disk id. Five of
  // the six are strings, so the compiler would not notice two of them swapped.
  const DataDisk entry{lun, disk.Name, "ReadWrite", "Attach", disk.SkuName, disk.ID};
  // The update replaces the VM's data-disk list: it must hold every disk
  // attached now, or they would all be detached.
  auto present = client->GetVirtualMachine(resourceGroupName_, vmName);
  if (!present) {
    return std::unexpected(
        Wrapped(present.error(), Sprintf("cannot get VM information: resourceGroup=%s, vmName=%s",
                                         resourceGroupName_, vmName)));
  }
  // Checks the answer's shape before anything is sent; an unreadable record ends here and not in
  // an update built from it.
  auto disks = DataDisksWith(*present, entry);
  if (!disks) {
    return std::unexpected(
        Wrapped(disks.error(), Sprintf("cannot get VM information: resourceGroup=%s, vmName=%s",
                                       resourceGroupName_, vmName)));
  }
  // The body consists of the location and the data-disk list. Unlike the scale-set variant, it
  // does not send back the rest of the record.
  nlohmann::json vm = {{"location", m->Location}};
  vm["properties"]["storageProfile"]["dataDisks"] = std::move(*disks);

  auto op = client->CreateOrUpdateVirtualMachine(resourceGroupName_, vmName, vm);
  if (!op) {
    return std::unexpected(Wrapped(
        op.error(),
        Sprintf("cannot update VM: resourceGroupName=%s, vmName=%s", resourceGroupName_, vmName)));
  }
  // An accepted PUT merely starts the operation. The wait turns a final state such as "Failed"
  // into an error, and by then the request has already been sent.
  if (auto done = client->WaitForCompletion(*op); !done) {
    return std::unexpected(Wrapped(done.error(), Sprintf("cannot get VM update future response: "
                                                         "resourceGroupName=%s, vmName=%s",
                                                         resourceGroupName_, vmName)));
  }
  return entry;
}

// The scale-set counterpart of AttachDiskToVirtualMachine. It finds the VM by set and instance id,
// and sends the complete record back instead of a short body.
Result<DataDisk> Client::AttachDiskToScaleSetVirtualMachine(const Disk& disk, int32_t lun) const {
  auto m = computeMetadata();
  if (!m) return std::unexpected(m.error());
  auto id = getScaleSetVMInstanceID(m->VirtualMachineName);
  if (!id) {
    return std::unexpected(
        Wrapped(id.error(),
                Sprintf("cannot extract VMSS instanceId from vmName: %s", m->VirtualMachineName)));
  }
  const std::string& scaleSet = m->ScaleSetName;
  logger.Debugf(
      "AttachDiskToScaleSetVirtualMachine: resourceGroup=%v, scaleSetName=%v instanceId=%v, "
      "diskName=%v, lun=%v",
      resourceGroupName_, scaleSet, *id, disk.Name, lun);
  auto client = createScaleSetVirtualMachineClient();
  if (!client) return std::unexpected(Wrapped(client.error(), "cannot create Azure API client"));

  auto vm = client->GetScaleSetVM(resourceGroupName_, scaleSet, *id);
  if (!vm) {
    return std::unexpected(Wrapped(
        vm.error(), Sprintf("cannot get ScaleSet VM: resourceGroup=%s, scaleSetName=%s, vmName=%s",
                            resourceGroupName_, scaleSet, *id)));
  }
  // The storage account type is left empty on purpose here, so ToJSON omits it and managedDisk
  // holds the id alone.
  const DataDisk entry{lun, disk.Name, "ReadWrite", "Attach", "", disk.ID};
  // The record goes back whole with one change, so its path to the data
  // disks must be what the service documents: an answer of another shape
  // is an error, never an edit that throws or sends a mangled record.
  auto disks = DataDisksWith(*vm, entry);
  if (!disks) {
    return std::unexpected(
        Wrapped(disks.error(),
                Sprintf("cannot get ScaleSet VM: resourceGroup=%s, scaleSetName=%s, vmName=%s",
                        resourceGroupName_, scaleSet, *id)));
  }
  // Moving the record out is possible now because DataDisksWith has returned a list of its own,
  // which shares nothing with *vm.
  nlohmann::json record = std::move(*vm);
  SetDataDisks(record, std::move(*disks));

  auto op = client->UpdateScaleSetVM(resourceGroupName_, scaleSet, *id, record);
  if (!op) {
    return std::unexpected(Wrapped(
        op.error(), Sprintf("cannot update ScaleSet VM: resourceGroupName=%s, scaleSetName=%s, "
                            "instanceId=%s",
                            resourceGroupName_, scaleSet, *id)));
  }
  // As for a stand-alone VM, success is reported after the operation has ended, and the entry
  // returned is the one built above, not one read back.
  if (auto done = client->WaitForCompletion(*op); !done) {
    return std::unexpected(
        Wrapped(done.error(), Sprintf("cannot get ScaleSet VM update future response: "
                                      "resourceGroupName=%s, scaleSetName=%s, instanceId=%s",
                                      resourceGroupName_, scaleSet, *id)));
  }
  return entry;
}

}  // namespace nuvra::azure
