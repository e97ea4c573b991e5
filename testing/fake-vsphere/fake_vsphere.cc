/*
 * Answers vSphere SOAP calls and datastore file transfers over loopback HTTP from an in-memory
 * inventory. The constructor builds the root folder and starts the server; callers then fill the
 * inventory and script failures, delays or session loss. A SOAP post enters serve, which parses
 * it, checks element order and session, hands it to a handler through dispatch and prints the
 * nodes that handler appended. Methods ending in _Task do their work at once, and a Task object
 * records the outcome for later reads through retrieveProperties. Uploads and downloads go through
 * transfer on the same file table. Both HTTP entry points lock mu_, and the private helpers rely
 * on their caller holding it.
 */
#include "testing/fake-vsphere/fake_vsphere.h"

#include <fnmatch.h>
#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_vsphere {
namespace {

using vsphereapi::ParseInt;

// The Login reply sets this cookie and SessionOf looks for it, so both must go on sharing the one
// constant.
constexpr const char* kCookieName = "vmware_soap_session";

// The service content a vCenter 7.0.3 answers with, as recorded.
constexpr const char* kServiceContent =
    R"(<returnval><rootFolder type="Folder">group-d1</rootFolder>)"
    R"(<propertyCollector type="PropertyCollector">propertyCollector</propertyCollector>)"
    R"(<viewManager type="ViewManager">ViewManager</viewManager>)"
    R"(<about><name>VMware vCenter Server</name>)"
    R"(<fullName>VMware vCenter Server 7.0.3 build-20150588</fullName>)"
    R"(<vendor>VMware, Inc.</vendor><version>7.0.3</version><build>20150588</build>)"
    R"(<localeVersion>INTL</localeVersion><localeBuild>000</localeBuild>)"
    R"(<osType>linux-x64</osType><productLineId>vpx</productLineId>)"
    R"(<apiType>VirtualCenter</apiType><apiVersion>7.0.3.0</apiVersion>)"
    R"(<instanceUuid>8f3ab9a2-5a5c-4a44-9c1f-6f0d3f5f6e1a</instanceUuid>)"
    R"(<licenseProductName>VMware VirtualCenter Server</licenseProductName>)"
    R"(<licenseProductVersion>7.0</licenseProductVersion></about>)"
    R"(<setting type="OptionManager">VpxSettings</setting>)"
    R"(<userDirectory type="UserDirectory">UserDirectory</userDirectory>)"
    R"(<sessionManager type="SessionManager">SessionManager</sessionManager>)"
    R"(<authorizationManager type="AuthorizationManager">AuthorizationManager</authorizationManager>)"
    R"(<serviceManager type="ServiceManager">ServiceMgr</serviceManager>)"
    R"(<perfManager type="PerformanceManager">PerfMgr</perfManager>)"
    R"(<scheduledTaskManager type="ScheduledTaskManager">ScheduledTaskManager</scheduledTaskManager>)"
    R"(<alarmManager type="AlarmManager">AlarmManager</alarmManager>)"
    R"(<eventManager type="EventManager">EventManager</eventManager>)"
    R"(<taskManager type="TaskManager">TaskManager</taskManager>)"
    R"(<extensionManager type="ExtensionManager">ExtensionManager</extensionManager>)"
    R"(<customizationSpecManager type="CustomizationSpecManager">CustomizationSpecManager</customizationSpecManager>)"
    R"(<customFieldsManager type="CustomFieldsManager">CustomFieldsManager</customFieldsManager>)"
    R"(<diagnosticManager type="DiagnosticManager">DiagMgr</diagnosticManager>)"
    R"(<licenseManager type="LicenseManager">LicenseManager</licenseManager>)"
    R"(<searchIndex type="SearchIndex">SearchIndex</searchIndex>)"
    R"(<fileManager type="FileManager">FileManager</fileManager>)"
    R"(<datastoreNamespaceManager type="DatastoreNamespaceManager">DatastoreNamespaceManager</datastoreNamespaceManager>)"
    R"(<virtualDiskManager type="VirtualDiskManager">virtualDiskManager</virtualDiskManager>)"
    R"(<ovfManager type="OvfManager">OvfManager</ovfManager></returnval>)";

// The element order of the request types, as the schema gives it.
const std::map<std::string, std::vector<std::string>>& Schema() {
  // Keyed by type name, and for an operation by its method name, because serve passes the
  // operation element as its own type. A type missing here is not checked at all, nor is anything
  // below it. A type that is listed rejects every element its list lacks, so a field a client
  // newly sends must be added at its proper position. The static is built once, on first use.
  static const std::map<std::string, std::vector<std::string>> schema = {
      {"RetrieveServiceContent", {"_this"}},
      {"Login", {"_this", "userName", "password", "locale"}},
      {"Logout", {"_this"}},
      {"RetrieveProperties", {"_this", "specSet"}},
      {"FindByUuid", {"_this", "datacenter", "uuid", "vmSearch", "instanceUuid"}},
      {"FindByInventoryPath", {"_this", "inventoryPath"}},
      {"ReconfigVM_Task", {"_this", "spec"}},
      {"SearchDatastore_Task", {"_this", "datastorePath", "searchSpec"}},
      {"QueryVirtualDiskUuid", {"_this", "name", "datacenter"}},
      {"SearchDatastoreSubFolders_Task", {"_this", "datastorePath", "searchSpec"}},
      {"MoveDatastoreFile_Task",
       {"_this", "sourceName", "sourceDatacenter", "destinationName", "destinationDatacenter",
        "force"}},
      {"DeleteDatastoreFile_Task", {"_this", "name", "datacenter"}},
      {"PropertyFilterSpec", {"propSet", "objectSet", "reportMissingObjectsInResults"}},
      {"PropertySpec", {"type", "all", "pathSet"}},
      {"ObjectSpec", {"obj", "skip", "selectSet"}},
      {"SelectionSpec", {"name"}},
      {"TraversalSpec", {"name", "type", "path", "skip", "selectSet"}},
      // Only the device changes are sent.
      {"VirtualMachineConfigSpec", {"deviceChange"}},
      {"VirtualDeviceConfigSpec",
       {"operation", "fileOperation", "device", "profile", "backing", "filterSpec", "changeMode"}},
      {"VirtualDisk",
       {"key",
        "deviceInfo",
        "backing",
        "connectable",
        "slotInfo",
        "controllerKey",
        "unitNumber",
        "numaNode",
        "deviceGroupInfo",
        "capacityInKB",
        "capacityInBytes",
        "shares",
        "storageIOAllocation",
        "diskObjectId",
        "vFlashCacheConfigInfo",
        "iofilter",
        "vDiskId",
        "vDiskVersion",
        "nativeUnmanagedLinkedClone",
        "independentFilters"}},
      {"VirtualDiskFlatVer2BackingInfo",
       {"fileName", "datastore", "backingObjectId", "diskMode", "split", "writeThrough",
        "thinProvisioned", "eagerlyScrub", "uuid", "contentId", "changeId", "parent",
        "deltaDiskFormat", "digestEnabled", "deltaGrainSize", "deltaDiskFormatVariant", "sharing",
        "keyId"}},
      {"Description", {"label", "summary"}},
      {"HostDatastoreBrowserSearchSpec",
       {"query", "details", "searchCaseInsensitive", "matchPattern", "sortFoldersFirst"}},
      {"FileQueryFlags", {"fileType", "fileSize", "modification", "fileOwner"}},
  };
  return schema;
}

// The type of an element without an xsi:type, by its parent's type.
std::string ElementType(const std::string& parentType, const std::string& name) {
  // Consulted only when an element has no explicit type of its own. A selectSet without one
  // therefore counts as a SelectionSpec, which allows nothing but a name; a TraversalSpec has to
  // say what it is.
  static const std::map<std::pair<std::string, std::string>, std::string> types = {
      {{"RetrieveProperties", "specSet"}, "PropertyFilterSpec"},
      {{"PropertyFilterSpec", "propSet"}, "PropertySpec"},
      {{"PropertyFilterSpec", "objectSet"}, "ObjectSpec"},
      {{"ObjectSpec", "selectSet"}, "SelectionSpec"},
      {{"TraversalSpec", "selectSet"}, "SelectionSpec"},
      {{"ReconfigVM_Task", "spec"}, "VirtualMachineConfigSpec"},
      {{"VirtualMachineConfigSpec", "deviceChange"}, "VirtualDeviceConfigSpec"},
      {{"VirtualDisk", "deviceInfo"}, "Description"},
      {{"SearchDatastore_Task", "searchSpec"}, "HostDatastoreBrowserSearchSpec"},
      {{"SearchDatastoreSubFolders_Task", "searchSpec"}, "HostDatastoreBrowserSearchSpec"},
      {{"HostDatastoreBrowserSearchSpec", "details"}, "FileQueryFlags"},
  };
  // A pair that is not listed yields "", which Schema does not know either, so the order check
  // ends at that element without complaint.
  auto it = types.find({parentType, name});
  return it == types.end() ? "" : it->second;
}

// The first child out of the schema's order, or unknown to it.
std::optional<std::string> OutOfOrder(const Node& n, const std::string& type) {
  // Walks the request depth first and returns the first problem as text, which serve puts into an
  // InvalidRequest fault. nullopt means the whole subtree passed.
  auto it = Schema().find(type);
  if (it == Schema().end()) return std::nullopt;
  const std::vector<std::string>& order = it->second;
  // Schema position of the last child seen. An equal position is fine, since elements may repeat.
  // For PropertySpec, type (0), pathSet (2), pathSet (2) passes, but an "all" (1) after them is
  // below 2 and is refused.
  size_t at = 0;
  for (const Node& c : n.Children) {
    auto pos = std::find(order.begin(), order.end(), c.Name);
    if (pos == order.end()) return c.Name + " is no element of " + type;
    const size_t index = static_cast<size_t>(pos - order.begin());
    if (index < at) return c.Name + " is out of the order of " + type;
    at = index;
    // The type written on the element wins over the table, because the same element name can hold
    // a derived type with other children.
    std::string childType = c.TypeName();
    if (childType.empty()) childType = ElementType(type, c.Name);
    if (auto bad = OutOfOrder(c, childType)) return bad;
  }
  return std::nullopt;
}

// Copies a Node tree into the pugixml document, recursing over the children. Text is written only
// for a node without children. pugixml keeps its own copies of the strings, so n need not outlive
// the call.
void Append(pugi::xml_node parent, const Node& n) {
  pugi::xml_node e = parent.append_child(n.Name.c_str());
  // The xsi prefix is bound on the envelope by NewEnvelope, so the result is only valid below such
  // an envelope. An empty type writes no attribute.
  if (!n.Type.empty()) e.append_attribute("xsi:type") = n.Type.c_str();
  for (const auto& [k, v] : n.Attributes) e.append_attribute(k.c_str()) = v.c_str();
  if (n.Children.empty()) {
    if (!n.Text.empty()) e.text().set(n.Text.c_str());
    return;
  }
  for (const Node& c : n.Children) Append(e, c);
}

// Returns the Body element for the caller to fill. It is only a handle into doc, so doc must
// outlive it. The soapenv and xsi prefixes that serve and Append write literally are declared
// here, and renaming one means changing those places as well.
pugi::xml_node NewEnvelope(pugi::xml_document& doc) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node env = doc.append_child("soapenv:Envelope");
  env.append_attribute("xmlns:soapenc") = "http://schemas.xmlsoap.org/soap/encoding/";
  env.append_attribute("xmlns:soapenv") = "http://schemas.xmlsoap.org/soap/envelope/";
  env.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  env.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  return env.append_child("soapenv:Body");
}

// Raw format adds no indentation or line breaks, so text values reach the client unchanged.
// pugixml writes no second XML declaration because NewEnvelope has already put one into the
// document.
std::string Print(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// "[ds1] disks/etcd.vmdk" -> ds1, disks/etcd.vmdk
bool SplitDatastorePath(const std::string& p, std::string& ds, std::string& path) {
  // In the example the bracket closes at index 4, so the name is the 3 characters from index 1,
  // and the rest loses its surrounding spaces. "[ds1]" alone is valid and gives an empty path, the
  // datastore's root. On false, ds and path are left as they were.
  if (!p.starts_with("[")) return false;
  const size_t close = p.find(']');
  if (close == std::string::npos) return false;
  ds = p.substr(1, close - 1);
  path = p.substr(close + 1);
  while (!path.empty() && path.front() == ' ') path.erase(path.begin());
  while (!path.empty() && path.back() == ' ') path.pop_back();
  return true;
}

// The session cookie's value; "" without one.
std::string SessionOf(const httplib::Request& req) {
  // Splits the header at each semicolon and drops the spaces in front of a part. If the cookie
  // occurs twice, the last one counts. The value keeps its double quotes, since serve stores the
  // session under the quoted form and the lookup has to match it exactly.
  std::string session;
  std::istringstream cookies(req.get_header_value("Cookie"));
  for (std::string part; std::getline(cookies, part, ';');) {
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    if (part.starts_with(std::string(kCookieName) + "=")) {
      session = part.substr(std::string(kCookieName).size() + 1);
    }
  }
  return session;
}

// The folder that holds path: "" for the datastore's root.
std::string Parent(const std::string& path) {
  // "a/b/c.vmdk" gives "a/b" and "c.vmdk" gives "". The root is its own parent, so a loop that
  // climbs with this must stop at the empty string.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// UTC in the same form as the fixed timestamps elsewhere. It takes 20 characters and the
// terminating zero, which fits the buffer. gmtime_r fills the local tm rather than a shared one,
// so server threads and callers can use it at the same time.
std::string Now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A managed object reference carries its type in a plain "type" attribute and its id as text.
// Setting n.Type instead would make Append print it as xsi:type, which is a different thing.
Node RefLeaf(std::string name, const std::string& type, const std::string& id) {
  Node n = Leaf(std::move(name), id);
  n.Attributes.emplace_back("type", type);
  return n;
}

Node Description(const std::string& label, const std::string& summary) {
  return Typed("deviceInfo", "Description", {Leaf("label", label), Leaf("summary", summary)});
}

// Matches on part of the name, so SCSI and IDE controllers are recognised alike without a list of
// the concrete types.
bool IsController(const Node& d) {
  const std::string t = d.TypeName();
  return t.find("Controller") != std::string::npos;
}

// Puts child right behind the first child called after, or at the end if there is none. The
// insertion may move the other children in memory, so pointers to them must not be kept across
// this call.
void InsertAfter(Node& parent, const std::string& after, Node child) {
  auto pos = std::find_if(parent.Children.begin(), parent.Children.end(),
                          [&](const Node& c) { return c.Name == after; });
  if (pos == parent.Children.end()) {
    parent.Children.push_back(std::move(child));
  } else {
    parent.Children.insert(pos + 1, std::move(child));
  }
}

}  // namespace

Node Leaf(std::string name, std::string text) {
  Node n;
  n.Name = std::move(name);
  n.Text = std::move(text);
  return n;
}

// The type may be empty. Wrappers such as propSet and the login result use that to be printed
// without an xsi:type.
Node Typed(std::string name, std::string type, std::vector<Node> children) {
  Node n;
  n.Name = std::move(name);
  n.Type = std::move(type);
  n.Children = std::move(children);
  return n;
}

// The unit number is where the controller sits on its parent, 3 for bus 0 and 4 for bus 1.
// scsiCtlrUnitNumber is the unit the controller takes on its own bus, and reconfigure refuses to
// put a disk there.
Node ScsiController(int32_t key, int32_t busNumber, std::string type, int32_t scsiCtlrUnitNumber) {
  return Typed(
      "device", std::move(type),
      {Leaf("key", std::to_string(key)),
       Description("SCSI controller " + std::to_string(busNumber), "VMware paravirtual SCSI"),
       Leaf("controllerKey", "100"), Leaf("unitNumber", std::to_string(3 + busNumber)),
       Leaf("busNumber", std::to_string(busNumber)), Leaf("hotAddRemove", "true"),
       Leaf("sharedBus", "noSharing"),
       Leaf("scsiCtlrUnitNumber", std::to_string(scsiCtlrUnitNumber))});
}

// Has no scsiCtlrUnitNumber, so no unit on it is reserved when reconfigure checks a new disk.
Node IdeController(int32_t key, int32_t busNumber) {
  return Typed("device", "VirtualIDEController",
               {Leaf("key", std::to_string(key)),
                Description("IDE " + std::to_string(busNumber), "IDE " + std::to_string(busNumber)),
                Leaf("busNumber", std::to_string(busNumber))});
}

// Builds the children in the order Schema lists for VirtualDisk. The capacity is given twice, and
// the KB value is rounded down: 1073741824 bytes become 1048576 KB.
Node Disk(int32_t key, int32_t controllerKey, int32_t unitNumber, std::string fileName,
          int64_t capacityInBytes, std::string backingType, std::string label) {
  Node backing = Typed("backing", std::move(backingType), {Leaf("fileName", std::move(fileName))});
  // Tests backing.Type because backingType has been moved from by now. Other backing types get the
  // file name only.
  if (backing.Type == "VirtualDiskFlatVer2BackingInfo") {
    backing.Children.push_back(Leaf("diskMode", "persistent"));
    backing.Children.push_back(Leaf("thinProvisioned", "true"));
  }
  std::vector<Node> children = {Leaf("key", std::to_string(key))};
  // An empty label leaves deviceInfo out altogether, for a disk that comes without a description.
  if (!label.empty()) {
    children.push_back(Description(label, std::to_string(capacityInBytes / 1024) + " KB"));
  }
  children.push_back(std::move(backing));
  children.push_back(Leaf("controllerKey", std::to_string(controllerKey)));
  children.push_back(Leaf("unitNumber", std::to_string(unitNumber)));
  children.push_back(Leaf("capacityInKB", std::to_string(capacityInBytes / 1024)));
  children.push_back(Leaf("capacityInBytes", std::to_string(capacityInBytes)));
  return Typed("device", "VirtualDisk", std::move(children));
}

// AddVM counts devices of exactly this type as network cards. The MAC address is fixed, so two of
// these on one machine share it.
Node Nic(int32_t key, int32_t controllerKey, int32_t unitNumber) {
  return Typed("device", "VirtualVmxnet3",
               {Leaf("key", std::to_string(key)), Description("Network adapter 1", "VM Network"),
                Typed("backing", "VirtualEthernetCardNetworkBackingInfo",
                      {Leaf("deviceName", "VM Network")}),
                Leaf("controllerKey", std::to_string(controllerKey)),
                Leaf("unitNumber", std::to_string(unitNumber)), Leaf("addressType", "assigned"),
                Leaf("macAddress", "00:50:56:9a:00:01")});
}

// A linear search that returns null for a property the object lacks. The pointer goes into Props
// and is no longer good once Set has added another property.
Node* FakeVSphere::Object::Get(const std::string& name) {
  for (auto& [k, v] : Props) {
    if (k == name) return &v;
  }
  return nullptr;
}

const Node* FakeVSphere::Object::Get(const std::string& name) const {
  for (const auto& [k, v] : Props) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Stores every value under the element name "val", whatever name it came with, since that is how a
// property is returned. An existing property is replaced in its place, so the order of Props,
// which a request for all properties follows, stays the same.
void FakeVSphere::Object::Set(const std::string& name, Node value) {
  value.Name = "val";
  if (Node* p = Get(name)) {
    *p = std::move(value);
  } else {
    Props.emplace_back(name, std::move(value));
  }
}

FakeVSphere::FakeVSphere() : FakeVSphere(Options{}) {}

FakeVSphere::FakeVSphere(Options options) : options_(std::move(options)) {
  // The root is stored without a lock, as no server thread exists yet. It gets no parent, which is
  // where walks up the tree come to an end.
  Object root;
  root.Type = "Folder";
  root.Set("name", Typed("val", "xsd:string"));
  root.Get("name")->Text = "Datacenters";
  root.Set("childEntity", Typed("val", "ArrayOfManagedObjectReference"));
  objects_[RootFolder()] = std::move(root);

  // The certificate file alone decides between HTTPS and HTTP; the key file is looked at only when
  // a certificate is given.
  tls_ = !options_.CertFile.empty();
  if (tls_) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.CertFile.c_str(), options_.KeyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The handlers capture this, so the object must stay at its address and outlive the server. The
  // group in the folder routes matches at least one character and becomes matches[1] in transfer.
  server_->Post("/sdk", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
  server_->Get("/folder/(.+)",
               [this](const httplib::Request& q, httplib::Response& r) { transfer(q, r); });
  server_->Put("/folder/(.+)",
               [this](const httplib::Request& q, httplib::Response& r) { transfer(q, r); });
  // Comes last because requests can arrive from here on, and they need the root folder and the
  // routes in place. serving_ is kept for the destructor to wait on.
  port_ = testutil::ServeOnLoopback(*server_, serving_);
}

// Stops the server and then waits for serving to end before any member is destroyed, since a
// running handler still uses the maps and the mutex. Without the wait it could touch freed state.
FakeVSphere::~FakeVSphere() {
  server_->stop();
  if (serving_.valid()) serving_.wait();
}

// Gives scheme, host and port without a path; clients add /sdk or /folder themselves. It needs no
// lock because tls_ and port_ are set in the constructor and not changed afterwards.
std::string FakeVSphere::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns "" for an unknown id, so comparing the result with a type name checks existence and type
// in one step. The handlers depend on that for ids that come from a request.
std::string FakeVSphere::typeOf(const std::string& id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? "" : it->second.Type;
}

// Takes the type attribute from the stored object, so the id must be in objects_ already or the
// attribute comes out empty. Only a property value or an array item also needs an xsi:type; obj,
// returnval and plain members go without.
Node FakeVSphere::refNode(const std::string& id, const std::string& name) const {
  Node n = RefLeaf(name, typeOf(id), id);
  if (name == "val" || name == "ManagedObjectReference") n.Type = "ManagedObjectReference";
  return n;
}

// Adds child to an array property of parent and creates the array on first use. The child must be
// stored beforehand for its type to be found, and an unknown parent throws from at().
void FakeVSphere::addChild(const std::string& parent, const std::string& property,
                           const std::string& child) {
  Object& p = objects_.at(parent);
  if (p.Get(property) == nullptr) p.Set(property, Typed("val", "ArrayOfManagedObjectReference"));
  p.Get(property)->Children.push_back(refNode(child, "ManagedObjectReference"));
}

std::string FakeVSphere::add(const std::string& type, const std::string& prefix,
                             const std::string& parent, const std::string& name,
                             const std::string& childProperty) {
  // One counter numbers objects of all types and tasks too, so two ids with the same prefix cannot
  // clash, and the numbers within one prefix have gaps.
  const std::string id = prefix + "-" + std::to_string(nextID_++);
  Object o;
  o.Type = type;
  Node n = Typed("val", "xsd:string");
  n.Text = name;
  o.Set("name", std::move(n));
  // Stored before the links are made, because addChild looks the new object up to learn its type.
  // An empty parent leaves the object without links in either direction.
  objects_[id] = std::move(o);
  if (!parent.empty()) {
    objects_[id].Set("parent", refNode(parent));
    addChild(parent, childProperty, id);
  }
  return id;
}

std::string FakeVSphere::AddFolder(const std::string& parent, const std::string& name) {
  std::lock_guard lock(mu_);
  const std::string id = add("Folder", "group-v", parent, name);
  // The array exists even while the folder is empty, so a client reading childEntity gets an empty
  // list and not a missing property.
  objects_[id].Set("childEntity", Typed("val", "ArrayOfManagedObjectReference"));
  return id;
}

std::string FakeVSphere::AddDatacenter(const std::string& parentFolder, const std::string& name) {
  std::lock_guard lock(mu_);
  const std::string dc = add("Datacenter", "datacenter", parentFolder, name);
  // Each datacenter gets its four fixed folders. With the counter at 7, "vm" becomes group-v7 and
  // is linked as vmFolder. They are built by hand because add would append to an array, while a
  // datacenter refers to each of them by a property of its own.
  for (const char* which : {"vm", "host", "datastore", "network"}) {
    const std::string id = "group-" + std::string(1, which[0]) + std::to_string(nextID_++);
    Object o;
    o.Type = "Folder";
    o.Set("name", Leaf("val", which));
    o.Get("name")->Type = "xsd:string";
    o.Set("parent", refNode(dc));
    o.Set("childEntity", Typed("val", "ArrayOfManagedObjectReference"));
    objects_[id] = std::move(o);
    objects_[dc].Set(std::string(which) + "Folder", refNode(id));
  }
  return dc;
}

// which is one of "vm", "host", "datastore" and "network"; another value gives "". An unknown
// datacenter throws.
std::string FakeVSphere::DatacenterFolder(const std::string& datacenter,
                                          const std::string& which) const {
  std::lock_guard lock(mu_);
  const Node* f = objects_.at(datacenter).Get(which + "Folder");
  return f != nullptr ? f->Text : "";
}

std::string FakeVSphere::AddDatastore(const std::string& folder, const std::string& name,
                                      DatastoreSummary summary) {
  std::lock_guard lock(mu_);
  const std::string id = add("Datastore", "datastore", folder, name);
  // The browser is a separate object whose datastore array has this datastore as its single entry.
  // The search handlers start from the browser id and follow that entry back. It has neither name
  // nor parent, as it is reached only through the browser property.
  const std::string browser = "datastoreBrowser-" + id;
  Object b;
  b.Type = "HostDatastoreBrowser";
  b.Set("datastore", Typed("val", "ArrayOfManagedObjectReference"));
  objects_[browser] = std::move(b);
  addChild(browser, "datastore", id);
  Object& o = objects_[id];
  o.Set("summary",
        Typed("val", "DatastoreSummary",
              {RefLeaf("datastore", "Datastore", id), Leaf("name", name),
               Leaf("url", "ds:///vmfs/volumes/" + id + "/"),
               Leaf("capacity", std::to_string(summary.Capacity)),
               Leaf("freeSpace", std::to_string(summary.FreeSpace)), Leaf("uncommitted", "0"),
               Leaf("accessible", summary.Accessible ? "true" : "false"),
               Leaf("multipleHostAccess", "true"), Leaf("type", summary.Type),
               Leaf("maintenanceMode", "normal")}));
  o.Set("browser", refNode(browser));
  files_[id];
  return id;
}

// Rebuilds each controller's list of attached device keys from the controllerKey of the devices,
// so the two sides cannot drift apart. With disks 2000 and 2001 on controller 1000, that
// controller gets two device children holding those keys. Call it after any change to the device
// list; a repeated call gives the same result.
void FakeVSphere::relinkControllers(Node& hardware) {
  for (Node& d : hardware.Children) {
    if (d.Name != "device" || !IsController(d)) continue;
    // The old entries go first, or every call would add the keys again. Inside a controller, a
    // device child is just a key, unlike the full devices directly under hardware.
    std::erase_if(d.Children, [](const Node& c) { return c.Name == "device"; });
    const std::string key = d.ChildText("key");
    std::vector<Node> keys;
    for (const Node& other : hardware.Children) {
      if (other.Name == "device" && other.ChildText("controllerKey") == key) {
        keys.push_back(Leaf("device", other.ChildText("key")));
      }
    }
    // The keys stand right behind busNumber, the place the controller builders leave for them, or
    // at the end when a controller has no busNumber.
    auto pos = std::find_if(d.Children.begin(), d.Children.end(),
                            [](const Node& c) { return c.Name == "busNumber"; });
    d.Children.insert(pos == d.Children.end() ? d.Children.end() : pos + 1, keys.begin(),
                      keys.end());
  }
}

std::string FakeVSphere::AddVM(const std::string& folder, const VM& vm) {
  std::lock_guard lock(mu_);
  const std::string id = add("VirtualMachine", "vm", folder, vm.Name);
  Object& o = objects_[id];
  int disks = 0, nics = 0;
  // Counted outside the config block because the summary reports both numbers even for a machine
  // without a config.
  for (const Node& d : vm.Devices) {
    disks += d.TypeName() == "VirtualDisk";
    nics += d.TypeName() == "VirtualVmxnet3";
  }
  // Without a config the property is missing altogether. Such a machine is skipped by findByUuid,
  // gets InvalidState from reconfigure and has no devices in Devices.
  if (vm.HasConfig) {
    Node hardware =
        Typed("hardware", "VirtualHardware",
              {Leaf("numCPU", std::to_string(vm.NumCpu)), Leaf("numCoresPerSocket", "1"),
               Leaf("memoryMB", std::to_string(vm.MemoryMB))});
    for (const Node& d : vm.Devices) {
      // The copy is renamed since relinkControllers, reconfigure and the property reader all find
      // devices by this element name, whatever the caller called the node.
      Node copy = d;
      copy.Name = "device";
      hardware.Children.push_back(std::move(copy));
    }
    relinkControllers(hardware);
    Node extra = Typed("extraConfig", "");
    std::vector<Node> config = {
        Leaf("changeVersion", "2024-05-02T10:00:00.000000Z"),
        Leaf("modified", "1970-01-01T00:00:00Z"),
        Leaf("name", vm.Name),
        Leaf("guestFullName", "Ubuntu Linux (64-bit)"),
        Leaf("version", "vmx-19"),
        Leaf("uuid", vm.Uuid),
        Leaf("template", "false"),
        Leaf("guestId", "ubuntu64Guest"),
        std::move(hardware),
    };
    // Every option becomes its own extraConfig child; retrieveProperties gathers them into one
    // array when asked. The value keeps the type the caller gave, so it can be returned as a
    // string or something else.
    for (const Option& opt : vm.ExtraConfig) {
      Node value = Leaf("value", opt.Value);
      value.Type = opt.Type;
      config.push_back(Typed("extraConfig", "OptionValue", {Leaf("key", opt.Key), value}));
    }
    o.Set("config", Typed("val", "VirtualMachineConfigInfo", std::move(config)));
  }
  // The vmPathName is built from the name alone, so "web" gives "[ds1] web/web.vmx". It is only
  // text: no such file is put on a datastore.
  o.Set("summary",
        Typed("val", "VirtualMachineSummary",
              {RefLeaf("vm", "VirtualMachine", id),
               Typed("runtime", "VirtualMachineRuntimeInfo", {Leaf("powerState", "poweredOn")}),
               Typed("config", "VirtualMachineConfigSummary",
                     {Leaf("name", vm.Name), Leaf("template", "false"),
                      Leaf("vmPathName", "[ds1] " + vm.Name + "/" + vm.Name + ".vmx"),
                      Leaf("memorySizeMB", std::to_string(vm.MemoryMB)),
                      Leaf("numCpu", std::to_string(vm.NumCpu)),
                      Leaf("numEthernetCards", std::to_string(nics)),
                      Leaf("numVirtualDisks", std::to_string(disks)), Leaf("uuid", vm.Uuid),
                      Leaf("guestId", "ubuntu64Guest")}),
               Leaf("overallStatus", "green")}));
  // The guest property exists only when guest information was given. An empty install type is left
  // out as well, so a client can meet both kinds of absence.
  if (vm.GuestInfo) {
    std::vector<Node> guest = {Leaf("toolsVersionStatus", vm.GuestInfo->ToolsVersionStatus),
                               Leaf("toolsVersionStatus2", vm.GuestInfo->ToolsVersionStatus),
                               Leaf("toolsRunningStatus", "guestToolsRunning"),
                               Leaf("toolsVersion", "12325")};
    if (!vm.GuestInfo->ToolsInstallType.empty()) {
      guest.push_back(Leaf("toolsInstallType", vm.GuestInfo->ToolsInstallType));
    }
    guest.push_back(Leaf("guestState", "running"));
    o.Set("guest", Typed("val", "GuestInfo", std::move(guest)));
  }
  return id;
}

std::string FakeVSphere::AddComputeResource(const std::string& folder, const std::string& name,
                                            bool cluster, ComputeSummary summary,
                                            std::vector<std::string> datastores) {
  std::lock_guard lock(mu_);
  const std::string id = cluster ? add("ClusterComputeResource", "domain-c", folder, name)
                                 : add("ComputeResource", "domain-s", folder, name);
  // A cluster "prod" gets the host "esx-1.prod", while a standalone compute resource shares its
  // name with its single host.
  const std::string host = add("HostSystem", "host", id, cluster ? "esx-1." + name : name, "host");
  (void)host;
  // add can only link a child through an array, but a compute resource holds a single reference to
  // its root pool. The pool is therefore linked under a temporary array name, then set as a plain
  // resourcePool reference, and the temporary property is dropped so that no client sees it.
  const std::string pool = add("ResourcePool", "resgroup", id, "Resources", "resourcePoolList");
  objects_[id].Set("resourcePool", refNode(pool));
  std::erase_if(objects_[id].Props, [](const auto& p) { return p.first == "resourcePoolList"; });
  // Pools added below this one copy the owner from their parent, so it has to be in place before
  // AddResourcePool is called.
  objects_[pool].Set("owner", refNode(id));
  objects_[id].Set("datastore", Typed("val", "ArrayOfManagedObjectReference"));
  for (const std::string& ds : datastores) addChild(id, "datastore", ds);
  objects_[id].Set(
      "summary",
      Typed("val", cluster ? "ClusterComputeResourceSummary" : "ComputeResourceSummary",
            {Leaf("totalCpu", "48000"), Leaf("totalMemory", std::to_string(summary.TotalMemory)),
             Leaf("numCpuCores", std::to_string(summary.NumCpuCores)),
             Leaf("numCpuThreads", std::to_string(summary.NumCpuThreads)),
             Leaf("effectiveCpu", "40000"), Leaf("effectiveMemory", "60000"), Leaf("numHosts", "1"),
             Leaf("numEffectiveHosts", "1"), Leaf("overallStatus", "green")}));
  return id;
}

// Expects the id AddComputeResource returned. An unknown id throws, and other kinds of object may
// have no resourcePool to read.
std::string FakeVSphere::RootPool(const std::string& computeResource) const {
  std::lock_guard lock(mu_);
  return objects_.at(computeResource).Get("resourcePool")->Text;
}

std::string FakeVSphere::AddResourcePool(const std::string& parentPool, const std::string& name,
                                         Allocation cpu, Allocation memory) {
  std::lock_guard lock(mu_);
  // On a pool, resourcePool is an array of child pools, unlike on a compute resource, where it is
  // one reference. Readers tell the two apart by the ArrayOf prefix of the type.
  const std::string id = add("ResourcePool", "resgroup", parentPool, name, "resourcePool");
  const Node* owner = objects_.at(parentPool).Get("owner");
  // Copied rather than set to the parent pool, so the owner is the compute resource at any depth
  // of nesting.
  if (owner != nullptr) objects_[id].Set("owner", *owner);
  // A setting without a value is left out of the element, not sent as 0 or false, so a client can
  // be tested against unset reservations and limits. The shares are the same for every pool.
  auto allocation = [](const char* element, const Allocation& a) {
    Node n = Typed(element, "ResourceAllocationInfo");
    if (a.Reservation) n.Children.push_back(Leaf("reservation", std::to_string(*a.Reservation)));
    if (a.ExpandableReservation) {
      n.Children.push_back(
          Leaf("expandableReservation", *a.ExpandableReservation ? "true" : "false"));
    }
    if (a.Limit) n.Children.push_back(Leaf("limit", std::to_string(*a.Limit)));
    n.Children.push_back(
        Typed("shares", "SharesInfo", {Leaf("shares", "4000"), Leaf("level", "normal")}));
    return n;
  };
  objects_[id].Set(
      "summary",
      Typed("val", "ResourcePoolSummary",
            {Leaf("name", name),
             Typed("config", "ResourceConfigSpec",
                   {RefLeaf("entity", "ResourcePool", id), Leaf("changeVersion", "1"),
                    allocation("cpuAllocation", cpu), allocation("memoryAllocation", memory)})}));
  return id;
}

void FakeVSphere::AddFile(const std::string& datastore, const std::string& path, std::string uuid) {
  std::lock_guard lock(mu_);
  // datastore is the object id, not its name, and path is relative to the root, without brackets.
  // The size is reported as 1073741824 although the content is empty, so a large disk costs no
  // memory. The uuid is what queryDiskUuid returns for it.
  files_[datastore][path] = File{std::move(uuid), "", 1073741824, "2024-05-02T10:00:00Z"};
}

void FakeVSphere::PutFile(const std::string& datastore, const std::string& path,
                          std::string content) {
  std::lock_guard lock(mu_);
  // Taken before content is moved into the file, when its length is still certain.
  const int64_t size = static_cast<int64_t>(content.size());
  files_[datastore][path] = File{"", std::move(content), size, Now()};
}

void FakeVSphere::AddDatastoreFolder(const std::string& datastore, const std::string& path) {
  std::lock_guard lock(mu_);
  // Only needed for a folder that holds no files; those leading to a file are worked out from the
  // file's path in folders.
  folders_[datastore].insert(path);
}

// nullopt means there is no such file. A file made by AddFile exists and gives an empty string
// instead.
std::optional<std::string> FakeVSphere::FileContent(const std::string& datastore,
                                                    const std::string& path) const {
  std::lock_guard lock(mu_);
  auto ds = files_.find(datastore);
  if (ds == files_.end()) return std::nullopt;
  auto f = ds->second.find(path);
  if (f == ds->second.end()) return std::nullopt;
  return f->second.Content;
}

std::vector<std::string> FakeVSphere::Files(const std::string& datastore) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto ds = files_.find(datastore);
  if (ds == files_.end()) return out;
  for (const auto& [path, f] : ds->second) out.push_back(path);
  return out;
}

// method is the HTTP verb, such as "GET". One request uses the failure up, and a second call
// before that replaces the first.
void FakeVSphere::FailNextTransfer(const std::string& method, int status) {
  std::lock_guard lock(mu_);
  failTransfer_[method] = status;
}

// Every cookie handed out so far stops working, so the next call of a client fails with
// NotAuthenticated, or 401 on a transfer, until it logs in again.
void FakeVSphere::ExpireSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void FakeVSphere::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  options_.Password = std::move(password);
}

void FakeVSphere::SetRejectSessions(bool reject) {
  std::lock_guard lock(mu_);
  // Unlike ExpireSessions this lasts until it is switched off. Login still succeeds and hands out
  // a cookie, but the calls made with it are refused.
  rejectSessions_ = reject;
}

// Folders are not stored for files but derived from their paths each time. A file "a/b/c.vmdk"
// yields "a/b" and "a". The climb stops as soon as an insert finds the folder present, since its
// parents went in along with it. The root is not part of the set.
std::set<std::string> FakeVSphere::folders(const std::string& datastore) const {
  std::set<std::string> out;
  auto addWithParents = [&](std::string path) {
    while (!path.empty() && out.insert(path).second) path = Parent(path);
  };
  if (auto f = folders_.find(datastore); f != folders_.end()) {
    for (const std::string& path : f->second) addWithParents(path);
  }
  if (auto ds = files_.find(datastore); ds != files_.end()) {
    for (const auto& [path, file] : ds->second) addWithParents(Parent(path));
  }
  return out;
}

bool FakeVSphere::folderExists(const std::string& datastore, const std::string& folder) const {
  // The root counts as existing even on a datastore without files, and it has to be asked for
  // separately because folders leaves it out.
  return folder.empty() || folders(datastore).contains(folder);
}

// Lists the direct children of folder, not deeper levels. spec may be null, which means every name
// and no details. The map sorts folders and files together by name, and a file replaces a folder
// of the same name.
std::vector<Node> FakeVSphere::entries(const std::string& datastore, const std::string& folder,
                                       const Node* spec) const {
  const Node* details = spec != nullptr ? spec->Child("details") : nullptr;
  // A detail is included only when its flag is present and true; a missing or unreadable flag
  // counts as false and the element is left out.
  auto want = [&](const char* flag) {
    return details != nullptr && vsphereapi::ParseBool(details->ChildText(flag)).value_or(false);
  };
  auto matches = [&](const std::string& name) {
    // One matching pattern is enough, and no pattern at all matches everything. With flags 0,
    // fnmatch is case sensitive.
    const auto patterns = spec != nullptr ? spec->All("matchPattern") : std::vector<const Node*>{};
    if (patterns.empty()) return true;
    for (const Node* p : patterns) {
      if (::fnmatch(p->Text.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
  };
  // Strips the folder and the slash behind it: "disks/etcd.vmdk" in "disks" is cut at 6 and leaves
  // "etcd.vmdk". Only call it for a path whose Parent is folder, as the loops check first; a
  // shorter path could throw.
  auto name = [&](const std::string& path) {
    return folder.empty() ? path : path.substr(folder.size() + 1);
  };
  std::map<std::string, Node> byName;
  for (const std::string& f : folders(datastore)) {
    if (Parent(f) != folder || !matches(name(f))) continue;
    Node e = Typed("file", "FolderFileInfo", {Leaf("path", name(f))});
    if (want("modification")) e.Children.push_back(Leaf("modification", "2024-05-02T10:00:00Z"));
    if (want("fileOwner")) e.Children.push_back(Leaf("owner", "root"));
    byName[name(f)] = std::move(e);
  }
  if (auto ds = files_.find(datastore); ds != files_.end()) {
    for (const auto& [path, file] : ds->second) {
      if (Parent(path) != folder || !matches(name(path))) continue;
      Node e = Typed("file", "FileInfo", {Leaf("path", name(path))});
      if (want("fileSize")) e.Children.push_back(Leaf("fileSize", std::to_string(file.Size)));
      if (want("modification")) e.Children.push_back(Leaf("modification", file.Modified));
      if (want("fileOwner")) e.Children.push_back(Leaf("owner", "root"));
      byName[name(path)] = std::move(e);
    }
  }
  std::vector<Node> out;
  for (auto& [n, e] : byName) out.push_back(std::move(e));
  return out;
}

// Climbs from the object and puts each name in front, so a folder "vm" in datacenter "DC" under
// the root gives "/DC/vm". The root's own name is not part of it, and the root itself gives "". A
// broken parent link also gives "".
std::string FakeVSphere::inventoryPath(const std::string& id) const {
  std::string path;
  for (std::string at = id; !at.empty() && at != RootFolder();) {
    auto it = objects_.find(at);
    if (it == objects_.end()) return "";
    path = "/" + it->second.Get("name")->Text + path;
    const Node* parent = it->second.Get("parent");
    at = parent != nullptr ? parent->Text : "";
  }
  return path;
}

// method is the full SOAP name including _Task. The call itself still succeeds and the fault shows
// up in the task, once; a later call for the same method replaces a fault not yet used.
void FakeVSphere::FailNextTask(const std::string& method, const std::string& faultType,
                               const std::string& message) {
  std::lock_guard lock(mu_);
  failNext_[method] = {faultType, message};
}

// Copied into a task when it is created, so tasks that exist already keep their count. With 2, two
// reads show the task running and the third shows the outcome. 0 means done at once, and a
// negative number means it never finishes.
void FakeVSphere::SetTaskRunningReads(int reads) {
  std::lock_guard lock(mu_);
  taskRunningReads_ = reads;
}

void FakeVSphere::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[method] = delay;
}

// Returns copies, so a caller can look at them while the server goes on. A machine without a
// config has no devices; an unknown id throws.
std::vector<Node> FakeVSphere::Devices(const std::string& vm) const {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  const Node* config = objects_.at(vm).Get("config");
  if (config == nullptr) return out;
  for (const Node* d : config->Child("hardware")->All("device")) out.push_back(*d);
  return out;
}

std::vector<Call> FakeVSphere::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeVSphere::Count(const std::string& method) const {
  std::lock_guard lock(mu_);
  // Includes calls that ended in a fault. Transfers are recorded as the verb followed by "
  // /folder", so they can be counted in the same way.
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [&](const Call& c) { return c.Method == method; }));
}

void FakeVSphere::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

int FakeVSphere::OpenSessions() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

// Follows the table upwards until base is found or the chain ends. A StoragePod is thus also a
// Folder, a ManagedEntity and an ExtensibleManagedObject, which lets one filter for ManagedEntity
// cover many types. A type that is not listed matches only itself.
bool FakeVSphere::isA(const std::string& type, const std::string& base) const {
  static const std::map<std::string, std::string> parents = {
      {"StoragePod", "Folder"},
      {"ClusterComputeResource", "ComputeResource"},
      {"VirtualApp", "ResourcePool"},
      {"Folder", "ManagedEntity"},
      {"Datacenter", "ManagedEntity"},
      {"Datastore", "ManagedEntity"},
      {"VirtualMachine", "ManagedEntity"},
      {"ComputeResource", "ManagedEntity"},
      {"ResourcePool", "ManagedEntity"},
      {"HostSystem", "ManagedEntity"},
      {"ManagedEntity", "ExtensibleManagedObject"},
      {"Task", "ExtensibleManagedObject"},
  };
  std::string t = type;
  while (!t.empty()) {
    if (t == base) return true;
    auto it = parents.find(t);
    t = it == parents.end() ? "" : it->second;
  }
  return false;
}

std::string FakeVSphere::datacenterOf(std::string id) const {
  // id serves as the cursor on the way up, and a datacenter counts as being in itself. The limit
  // of 64 steps ends the walk even if the parent links should form a loop.
  for (int i = 0; i < 64 && !id.empty(); ++i) {
    auto it = objects_.find(id);
    if (it == objects_.end()) return "";
    if (it->second.Type == "Datacenter") return id;
    const Node* parent = it->second.Get("parent");
    id = parent != nullptr ? parent->Text : "";
  }
  return "";
}

std::string FakeVSphere::datastoreByName(const std::string& datacenter,
                                         const std::string& name) const {
  // Names need not be unique across datacenters, so a match is accepted only in the one asked for.
  // With an empty datacenter the first datastore of that name in map order is taken.
  for (const auto& [id, o] : objects_) {
    if (o.Type != "Datastore" || o.Get("name")->Text != name) continue;
    if (datacenter.empty() || datacenterOf(id) == datacenter) return id;
  }
  return "";
}

void FakeVSphere::serve(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.SOAPAction = req.get_header_value("SOAPAction");
  call.UserAgent = req.get_header_value("User-Agent");
  call.Body = req.body;
  auto envelope = vsphereapi::ParseXml(req.body);
  const Node* body = envelope ? envelope->Child("Body") : nullptr;
  // The first element in the body names the method. op is null for unreadable XML, a missing body
  // or an empty one, and the record of such a call then has an empty method.
  const Node* op = body != nullptr && !body->Children.empty() ? &body->Children.front() : nullptr;
  call.Method = op != nullptr ? op->Name : "";

  std::chrono::milliseconds delay{0};
  {
    // The delay is read under a lock that is released before sleeping. Holding it during the sleep
    // would stall all other requests and every call the test makes meanwhile.
    std::lock_guard lock(mu_);
    auto it = delays_.find(call.Method);
    if (it != delays_.end()) delay = it->second;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  // Held from here to the end, so requests are handled one at a time and each sees the state as it
  // is after its delay.
  std::lock_guard lock(mu_);
  std::optional<Fault> fault;
  std::vector<Node> out;
  std::string setCookie;
  std::string action = call.SOAPAction;
  // The header value usually comes in double quotes, which must go before the prefix check. The
  // length check keeps a single quote character from being taken for a pair.
  if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
    action = action.substr(1, action.size() - 2);
  }
  // A null op covers a null envelope as well, so the envelope is only read once it is known to
  // exist. The order of these checks decides the answer: a malformed request gets InvalidRequest
  // even when it has no session.
  if (op == nullptr || envelope->Name != "Envelope") {
    fault = Fault{"InvalidRequest", "The request is no SOAP envelope"};
  } else if (!action.starts_with("urn:vim25/")) {
    fault = Fault{"InvalidRequest", "Unsupported SOAPAction " + call.SOAPAction};
  } else if (auto bad = OutOfOrder(*op, op->Name)) {
    fault = Fault{"InvalidRequest", *bad};
  } else if (call.Method != "RetrieveServiceContent" && call.Method != "Login") {
    if (!authenticated(req)) {
      fault = Fault{"NotAuthenticated", "The session is not authenticated."};
    } else if (call.Method == "Logout") {
      sessions_.erase(SessionOf(req));
    } else {
      fault = dispatch(call.Method, *op, out);
    }
  } else if (call.Method == "Login") {
    if (op->ChildText("userName") != options_.User ||
        op->ChildText("password") != options_.Password) {
      fault =
          Fault{"InvalidLogin", "Cannot complete login due to an incorrect user name or password."};
    } else {
      // The quotes are part of the session id, both in the cookie and as the key in sessions_.
      // Dropping them in one place alone would make every later call unauthenticated.
      const std::string session = "\"" + std::to_string(rnd::Uint64()) + "\"";
      sessions_[session] = options_.User;
      setCookie = std::string(kCookieName) + "=" + session + "; Path=/; HttpOnly; Secure;";
      out.push_back(Typed(
          "returnval", "",
          {Leaf("key", "52f2c4f0-fake"), Leaf("userName", options_.User),
           Leaf("fullName", "Administrator"), Leaf("loginTime", "2024-05-02T10:00:00Z"),
           Leaf("lastActiveTime", "2024-05-02T10:00:00Z"), Leaf("locale", op->ChildText("locale")),
           Leaf("messageLocale", op->ChildText("locale")), Leaf("extensionSession", "false")}));
    }
  } else {
    auto content = vsphereapi::ParseXml(kServiceContent);
    out.push_back(*content);
  }

  pugi::xml_document doc;
  pugi::xml_node bodyOut = NewEnvelope(doc);
  // A fault goes out with status 500 and discards whatever the handler had put into out. The
  // detail element is named after the type, so InvalidLogin becomes InvalidLoginFault, with the
  // bare name as its xsi:type.
  if (fault) {
    call.Fault = fault->Type;
    pugi::xml_node f = bodyOut.append_child("soapenv:Fault");
    f.append_child("faultcode").text().set("ServerFaultCode");
    f.append_child("faultstring").text().set(fault->Message.c_str());
    pugi::xml_node detail = f.append_child("detail").append_child((fault->Type + "Fault").c_str());
    detail.append_attribute("xmlns") = "urn:vim25";
    detail.append_attribute("xsi:type") = fault->Type.c_str();
    res.status = 500;
  } else {
    // A successful call without results, such as Logout or a search that finds nothing, still gets
    // its response element, only an empty one.
    pugi::xml_node r = bodyOut.append_child((call.Method + "Response").c_str());
    r.append_attribute("xmlns") = "urn:vim25";
    for (const Node& n : out) Append(r, n);
    if (!setCookie.empty()) res.set_header("Set-Cookie", setCookie);
  }
  res.set_content(Print(doc), "text/xml; charset=utf-8");
  calls_.push_back(std::move(call));
}

// A fault returned here fails the SOAP call itself. nullopt means the call succeeded with whatever
// is in out, which may be nothing. Task methods use the fault only for a request they cannot start
// on, and report later failures inside the task. A new method needs a line here and an entry in
// Schema to have its arguments checked.
std::optional<FakeVSphere::Fault> FakeVSphere::dispatch(const std::string& method, const Node& op,
                                                        std::vector<Node>& out) {
  if (method == "RetrieveProperties") return retrieveProperties(op, out);
  if (method == "FindByUuid") return findByUuid(op, out);
  if (method == "FindByInventoryPath") return findByInventoryPath(op, out);
  if (method == "ReconfigVM_Task") return reconfigure(op, out);
  if (method == "SearchDatastore_Task") return searchDatastore(op, out);
  if (method == "QueryVirtualDiskUuid") return queryDiskUuid(op, out);
  if (method == "SearchDatastoreSubFolders_Task") return searchSubFolders(op, out);
  if (method == "MoveDatastoreFile_Task") return moveFile(op, out);
  if (method == "DeleteDatastoreFile_Task") return deleteFile(op, out);
  return Fault{"MethodNotFound", "Method " + method + " not implemented by the fake"};
}

Node FakeVSphere::taskInfo(const std::string& task) {
  TaskScript& script = tasks_[task];
  // A copy is edited, so the real outcome in script.final survives all the reads that report the
  // task as still running.
  Node info = script.final;
  if (script.reads != 0) {
    // Only a positive count goes down. A negative one stays as it is, so that task keeps running
    // for good.
    if (script.reads > 0) --script.reads;
    for (Node& c : info.Children) {
      if (c.Name == "state") c.Text = "running";
    }
    // A task still running must not give away its outcome, which is already known here.
    std::erase_if(info.Children,
                  [](const Node& c) { return c.Name == "error" || c.Name == "result"; });
  }
  return info;
}

// Records work that is already done or has already failed, and returns the reference the client
// polls. method must end in _Task, as those 5 characters are cut off for the name:
// "ReconfigVM_Task" becomes "ReconfigVM".
Node FakeVSphere::newTask(const std::string& method, const std::string& entity,
                          std::optional<Fault> fault, std::optional<Node> result) {
  const std::string id = "task-" + std::to_string(nextID_++);
  Object t;
  t.Type = "Task";
  std::vector<Node> info = {Leaf("key", id),
                            RefLeaf("task", "Task", id),
                            Leaf("name", method.substr(0, method.size() - 5)),
                            Leaf("descriptionId", "VirtualMachine.reconfigure"),
                            RefLeaf("entity", typeOf(entity), entity),
                            Leaf("state", fault ? "error" : "success"),
                            Leaf("cancelled", "false"),
                            Leaf("cancelable", "false")};
  if (fault) {
    info.push_back(Typed("error", "",
                         {Typed("fault", fault->Type), Leaf("localizedMessage", fault->Message)}));
  }
  if (result) {
    result->Name = "result";
    info.push_back(std::move(*result));
  }
  info.push_back(Typed("reason", "TaskReasonUser", {Leaf("userName", options_.User)}));
  info.push_back(Leaf("queueTime", "2024-05-02T10:00:00Z"));
  info.push_back(Leaf("eventChainId", "1"));
  t.Set("info", Typed("val", "TaskInfo", std::move(info)));
  // Copied out of t before t is moved into objects_. The copy is the outcome, while the object's
  // info is overwritten by taskInfo on each read.
  tasks_[id].final = *t.Get("info");
  tasks_[id].reads = taskRunningReads_;
  objects_[id] = std::move(t);
  return RefLeaf("returnval", "Task", id);
}

std::optional<FakeVSphere::Fault> FakeVSphere::retrieveProperties(const Node& op,
                                                                  std::vector<Node>& out) {
  for (const Node* spec : op.All("specSet")) {
    // Traversal specs by name, wherever they stand in the filter.
    std::map<std::string, const Node*> named;
    // Recurses because traversal specs nest. Collecting them all before the walk lets a selection
    // refer to a spec that comes later or to the one it stands in.
    std::function<void(const Node&)> collectNamed = [&](const Node& n) {
      for (const Node* s : n.All("selectSet")) {
        if (s->TypeName() == "TraversalSpec") named[s->ChildText("name")] = s;
        collectNamed(*s);
      }
    };
    for (const Node* os : spec->All("objectSet")) collectNamed(*os);

    std::vector<std::string> found;
    // Pairs of object and traversal name already followed. A folder traversal commonly selects
    // itself by name to reach any depth, and this keeps such a spec from repeating work or
    // looping. Another traversal may still visit the same object.
    std::set<std::pair<std::string, std::string>> walked;
    std::optional<Fault> fault;
    // Walks depth first from one object. holder is the object or traversal spec whose selectSet
    // entries apply to it. The first missing object sets fault, and every later visit then returns
    // at once.
    std::function<void(const std::string&, bool, const Node&)> visit =
        [&](const std::string& id, bool skip, const Node& holder) {
          if (fault) return;
          auto it = objects_.find(id);
          if (it == objects_.end()) {
            fault = Fault{"ManagedObjectNotFound", "The object '" + id +
                                                       "' has already been deleted or has not been "
                                                       "completely created"};
            return;
          }
          // skip only keeps the object out of the result; its traversals are followed all the
          // same. An object reached by two ways is listed once, at its first position.
          if (!skip && std::find(found.begin(), found.end(), id) == found.end()) {
            found.push_back(id);
          }
          for (const Node* sel : holder.All("selectSet")) {
            const Node* ts = sel;
            // A plain selection is only a name that stands for a collected spec. A name nobody
            // defined is passed over without a fault.
            if (sel->TypeName() != "TraversalSpec") {
              auto n = named.find(sel->ChildText("name"));
              if (n == named.end()) continue;
              ts = n->second;
            }
            if (!isA(it->second.Type, ts->ChildText("type"))) continue;
            if (!walked.insert({id, ts->ChildText("name")}).second) continue;
            const Node* prop = it->second.Get(ts->ChildText("path"));
            if (prop == nullptr) continue;
            std::vector<std::string> targets;
            // A traversal may follow a list such as childEntity or a single reference such as
            // vmFolder; both end up as a list of ids.
            if (prop->Type.starts_with("ArrayOf")) {
              for (const Node& c : prop->Children) targets.push_back(c.Text);
            } else {
              targets.push_back(prop->Text);
            }
            // This flag belongs to the traversal and applies to the objects it reaches, not to the
            // one it starts from.
            const bool skipTarget = vsphereapi::ParseBool(ts->ChildText("skip")).value_or(false);
            for (const std::string& t : targets) visit(t, skipTarget, *ts);
          }
        };
    for (const Node* os : spec->All("objectSet")) {
      visit(os->ChildText("obj"), vsphereapi::ParseBool(os->ChildText("skip")).value_or(false),
            *os);
    }
    if (fault) return fault;

    for (const std::string& id : found) {
      // Reading a task is what moves it along: each pass lowers its count of running reads by one.
      // It has to happen before the properties are picked, or the client would see the state of
      // the read before.
      if (typeOf(id) == "Task") objects_[id].Set("info", taskInfo(id));
      const Object& o = objects_.at(id);
      // Several property sets can match one object through its base types, and their paths are
      // merged without duplicates. If none matches, the object is left out of the reply.
      bool all = false, any = false;
      std::vector<std::string> paths;
      for (const Node* ps : spec->All("propSet")) {
        if (!isA(o.Type, ps->ChildText("type"))) continue;
        any = true;
        if (vsphereapi::ParseBool(ps->ChildText("all")).value_or(false)) all = true;
        for (const Node* p : ps->All("pathSet")) {
          if (std::find(paths.begin(), paths.end(), p->Text) == paths.end()) {
            paths.push_back(p->Text);
          }
        }
      }
      if (!any) continue;
      if (all) {
        // All properties stored on the object replace the listed paths, so nothing is returned
        // twice.
        paths.clear();
        for (const auto& [k, v] : o.Props) paths.push_back(k);
      }
      Node content = Typed("returnval", "", {refNode(id, "obj")});
      for (const std::string& path : paths) {
        // For "config.hardware.device", the property is config and the rest "hardware.device". The
        // loop steps into hardware and then meets device as the last step. Without a dot the whole
        // path is the property name and the loop does not run.
        const size_t dot = path.find('.');
        const Node* value = o.Get(path.substr(0, dot));
        std::string rest = dot == std::string::npos ? "" : path.substr(dot + 1);
        Node val;
        while (value != nullptr && !rest.empty()) {
          const size_t next = rest.find('.');
          const std::string step = rest.substr(0, next);
          rest = next == std::string::npos ? "" : rest.substr(next + 1);
          // These elements repeat, and Child would give just one of them. As the last step they
          // are gathered into an array instead, each item renamed to what an array of that type
          // holds. val is declared outside the loop because value points at it afterwards.
          if (rest.empty() && (step == "device" || step == "extraConfig")) {
            val = Typed("val", step == "device" ? "ArrayOfVirtualDevice" : "ArrayOfOptionValue");
            for (const Node* item : value->All(step)) {
              Node copy = *item;
              copy.Name = step == "device" ? "VirtualDevice" : "OptionValue";
              val.Children.push_back(std::move(copy));
            }
            value = &val;
            break;
          }
          value = value->Child(step);
        }
        // A path the object does not have is left out of the reply and causes no fault, so clients
        // must cope with missing properties.
        if (value == nullptr) continue;
        Node v = *value;
        v.Name = "val";
        content.Children.push_back(Typed("propSet", "", {Leaf("name", path), std::move(v)}));
      }
      out.push_back(std::move(content));
    }
  }
  return std::nullopt;
}

std::optional<FakeVSphere::Fault> FakeVSphere::findByUuid(const Node& op, std::vector<Node>& out) {
  const std::string dc = op.ChildText("datacenter");
  if (!dc.empty() && typeOf(dc) != "Datacenter") {
    return Fault{"ManagedObjectNotFound", "The object '" + dc + "' has already been deleted"};
  }
  // Anything but a search for machines by their BIOS uuid finds nothing. That is a successful
  // reply without a returnval, the same as for a uuid no machine has.
  if (!vsphereapi::ParseBool(op.ChildText("vmSearch")).value_or(false)) return std::nullopt;
  if (vsphereapi::ParseBool(op.ChildText("instanceUuid")).value_or(false)) return std::nullopt;
  // Both sides are lowered, so the case a client writes the uuid in does not matter.
  const std::string uuid = AsciiLower(op.ChildText("uuid"));
  for (const auto& [id, o] : objects_) {
    if (o.Type != "VirtualMachine") continue;
    const Node* config = o.Get("config");
    if (config == nullptr || AsciiLower(config->ChildText("uuid")) != uuid) continue;
    if (!dc.empty() && datacenterOf(id) != dc) continue;
    out.push_back(RefLeaf("returnval", "VirtualMachine", id));
    break;
  }
  return std::nullopt;
}

std::optional<FakeVSphere::Fault> FakeVSphere::findByInventoryPath(const Node& op,
                                                                   std::vector<Node>& out) {
  std::string at = RootFolder();
  std::istringstream path(op.ChildText("inventoryPath"));
  for (std::string element; std::getline(path, element, '/');) {
    // Empty elements are skipped, so leading, trailing and doubled slashes make no difference, and
    // an empty path gives the root folder.
    if (element.empty()) continue;
    const Object& o = objects_.at(at);
    std::string next;
    // Children hang off different properties depending on the type, so all of these are tried.
    // "DC/vm" resolves because the datacenter's vmFolder leads to a folder named "vm". If several
    // children have the name, the last one found is taken.
    for (const char* prop : {"childEntity", "vmFolder", "hostFolder", "datastoreFolder",
                             "networkFolder", "host", "resourcePool", "vm"}) {
      const Node* p = o.Get(prop);
      if (p == nullptr) continue;
      std::vector<std::string> ids;
      if (p->Type.starts_with("ArrayOf")) {
        for (const Node& c : p->Children) ids.push_back(c.Text);
      } else {
        ids.push_back(p->Text);
      }
      for (const std::string& id : ids) {
        if (objects_.at(id).Get("name")->Text == element) next = id;
      }
    }
    // An element without a match is a successful reply with no returnval, not a fault.
    if (next.empty()) return std::nullopt;
    at = next;
  }
  out.push_back(refNode(at, "returnval"));
  return std::nullopt;
}

std::optional<FakeVSphere::Fault> FakeVSphere::reconfigure(const Node& op, std::vector<Node>& out) {
  const std::string vm = op.ChildText("_this");
  if (typeOf(vm) != "VirtualMachine") {
    return Fault{"ManagedObjectNotFound", "The object '" + vm + "' has already been deleted"};
  }
  Node* config = objects_.at(vm).Get("config");
  if (config == nullptr) return Fault{"InvalidState", "The virtual machine has no configuration"};
  // All changes are made to this copy, and the stored hardware is replaced only at the end. One
  // failing change therefore leaves the machine exactly as it was, even if changes before it were
  // fine.
  Node changed = *config->Child("hardware");
  std::optional<Fault> failure;
  // Keeps the first failure only. The loop carries on after one, but later messages are dropped
  // and the copy is thrown away.
  auto fail = [&](std::string type, std::string message) {
    if (!failure) failure = Fault{std::move(type), std::move(message)};
  };
  const Node* spec = op.Child("spec");
  // Each change sees the effect of those before it, so removing a disk and adding another at the
  // same unit works within one request, in that order.
  for (const Node* change :
       spec != nullptr ? spec->All("deviceChange") : std::vector<const Node*>{}) {
    const std::string operation = change->ChildText("operation");
    const Node* device = change->Child("device");
    if (device == nullptr) {
      fail("InvalidArgument", "A specified parameter was not correct: deviceChange.device");
      continue;
    }
    if (!change->ChildText("fileOperation").empty()) {
      fail("NotSupported", "The fake supports no file operations");
      continue;
    }
    if (operation == "remove") {
      const std::string key = device->ChildText("key");
      // A size that has not changed after the erase means no device had that key. Removing only
      // detaches a disk; its file stays on the datastore.
      const size_t before = changed.Children.size();
      std::erase_if(changed.Children,
                    [&](const Node& d) { return d.Name == "device" && d.ChildText("key") == key; });
      if (changed.Children.size() == before) {
        fail("InvalidDeviceSpec", "Invalid configuration for device '" + key + "'.");
      }
      continue;
    }
    if (operation != "add" || device->TypeName() != "VirtualDisk") {
      fail("NotSupported", "The fake adds disks only");
      continue;
    }
    const Node* backing = device->Child("backing");
    const std::string controllerKey = device->ChildText("controllerKey");
    const std::string unit = device->ChildText("unitNumber");
    // Points into changed.Children, so it must not be used after the new disk has been appended,
    // which may move the devices. It is declared per change for that reason.
    const Node* controller = nullptr;
    bool taken = false, attached = false;
    for (const Node& d : changed.Children) {
      if (d.Name != "device") continue;
      if (d.ChildText("key") == controllerKey && IsController(d)) controller = &d;
      // Controller key and unit are compared as text. A unit is taken by any kind of device on
      // that controller, not just by a disk.
      if (d.ChildText("controllerKey") == controllerKey && d.ChildText("unitNumber") == unit) {
        taken = true;
      }
      const Node* b = d.Child("backing");
      if (backing != nullptr && b != nullptr &&
          b->ChildText("fileName") == backing->ChildText("fileName")) {
        attached = true;
      }
    }
    std::string ds, file;
    const std::string fileName = backing != nullptr ? backing->ChildText("fileName") : "";
    // The name is looked up within the machine's own datacenter. A path that cannot be split and a
    // datastore that is not found both leave this empty and end as FileNotFound below.
    const std::string datastore =
        SplitDatastorePath(fileName, ds, file) ? datastoreByName(datacenterOf(vm), ds) : "";
    // A new device must come with a negative placeholder key; the real one is assigned below. A
    // missing or unreadable key counts as 0 and is refused.
    if (ParseInt(device->ChildText("key")).value_or(0) >= 0) {
      fail("InvalidDeviceSpec", "Invalid configuration for device '0'.");
    } else if (controller == nullptr) {
      fail("InvalidController", "Device '" + controllerKey + "' is not a controller.");
    } else if (taken || unit.empty() || unit == controller->ChildText("scsiCtlrUnitNumber")) {
      fail("InvalidDeviceSpec", "Invalid configuration for device '0'.");
    } else if (backing == nullptr || backing->TypeName() != "VirtualDiskFlatVer2BackingInfo" ||
               backing->ChildText("diskMode").empty()) {
      fail("InvalidDeviceBacking", "Invalid device backing info.");
    } else if (datastore.empty() || !files_[datastore].contains(file)) {
      fail("FileNotFound", "File " + fileName + " was not found");
    } else if (backing->ChildText("datastore") != datastore) {
      fail("InvalidDeviceBacking", "Invalid device backing info.");
    } else if (attached) {
      fail("FileLocked", "Unable to access file " + fileName + " since it is locked");
    } else {
      Node added = *device;
      added.Name = "device";
      // Replaces the placeholder key with the next free one. A client has to read the machine
      // again to learn it.
      for (Node& c : added.Children) {
        if (c.Name == "key") c.Text = std::to_string(nextDeviceKey_++);
      }
      InsertAfter(added, "key", Description("Hard disk", "0 KB"));
      changed.Children.push_back(std::move(added));
    }
  }
  // A scripted fault is used up only if the request would otherwise have worked. A request that
  // fails by itself leaves it waiting for the next one.
  if (!failure) {
    auto scripted = failNext_.find("ReconfigVM_Task");
    if (scripted != failNext_.end()) {
      failure = scripted->second;
      failNext_.erase(scripted);
    }
  }
  if (!failure) {
    // The controllers' key lists are brought up to date before the copy goes live, so readers
    // never see a disk its controller does not list.
    relinkControllers(changed);
    for (Node& c : config->Children) {
      if (c.Name == "hardware") c = std::move(changed);
    }
  }
  out.push_back(newTask("ReconfigVM_Task", vm, failure, std::nullopt));
  return std::nullopt;
}

std::optional<FakeVSphere::Fault> FakeVSphere::searchDatastore(const Node& op,
                                                               std::vector<Node>& out) {
  const std::string browser = op.ChildText("_this");
  if (typeOf(browser) != "HostDatastoreBrowser") {
    return Fault{"ManagedObjectNotFound", "The object '" + browser + "' has already been deleted"};
  }
  // Leads from the browser to its only datastore. The path in the request must name that same
  // datastore, or it is refused as invalid.
  const std::string datastore = objects_.at(browser).Get("datastore")->Children.front().Text;
  const std::string dsName = objects_.at(datastore).Get("name")->Text;
  std::string ds, folder;
  const std::string folderPath = op.ChildText("datastorePath");
  if (!SplitDatastorePath(folderPath, ds, folder) || ds != dsName) {
    return Fault{"InvalidDatastorePath", "Invalid datastore path '" + folderPath + "'."};
  }
  // "[ds1] ." means the root as well, which the rest of the code knows as the empty string.
  if (folder == ".") folder.clear();
  const Node* spec = op.Child("searchSpec");
  std::optional<Fault> failure;
  std::optional<Node> result;
  if (!folderExists(datastore, folder)) {
    failure = Fault{"FileNotFound", "File " + folderPath + " was not found"};
  } else {
    Node r = Typed("result", "HostDatastoreBrowserSearchResults",
                   {RefLeaf("datastore", "Datastore", datastore), Leaf("folderPath", folderPath)});
    for (Node& f : entries(datastore, folder, spec)) r.Children.push_back(std::move(f));
    result = std::move(r);
  }
  // Takes precedence over the real outcome, and is used up even when the folder does not exist.
  // The result is cleared so that a failed task carries only its error.
  if (auto scripted = takeFailure("SearchDatastore_Task")) {
    failure = scripted;
    result.reset();
  }
  out.push_back(newTask("SearchDatastore_Task", datastore, failure, result));
  return std::nullopt;
}

// Each scripted failure works once. It is copied out before the entry is erased, since the erase
// destroys it.
std::optional<FakeVSphere::Fault> FakeVSphere::takeFailure(const std::string& method) {
  auto scripted = failNext_.find(method);
  if (scripted == failNext_.end()) return std::nullopt;
  Fault f = scripted->second;
  failNext_.erase(scripted);
  return f;
}

std::optional<FakeVSphere::Fault> FakeVSphere::searchSubFolders(const Node& op,
                                                                std::vector<Node>& out) {
  const std::string browser = op.ChildText("_this");
  if (typeOf(browser) != "HostDatastoreBrowser") {
    return Fault{"ManagedObjectNotFound", "The object '" + browser + "' has already been deleted"};
  }
  const std::string datastore = objects_.at(browser).Get("datastore")->Children.front().Text;
  const std::string dsName = objects_.at(datastore).Get("name")->Text;
  std::string ds, folder;
  const std::string folderPath = op.ChildText("datastorePath");
  if (!SplitDatastorePath(folderPath, ds, folder) || ds != dsName) {
    return Fault{"InvalidDatastorePath", "Invalid datastore path '" + folderPath + "'."};
  }
  while (folder.ends_with("/")) folder.pop_back();
  const Node* spec = op.Child("searchSpec");
  // Taken before the folder is looked at, so a scripted failure wins over FileNotFound here.
  std::optional<Fault> failure = takeFailure("SearchDatastoreSubFolders_Task");
  std::optional<Node> result;
  if (!failure && !folderExists(datastore, folder)) {
    failure = Fault{"FileNotFound", "File " + folderPath + " was not found"};
  }
  if (!failure) {
    // The folder itself, then every folder below it, each with its entries;
    // folder paths end in "/", as a server writes them.
    std::vector<std::string> walk = {folder};
    for (const std::string& f : folders(datastore)) {
      // The slash in the prefix keeps a search of "disk" from running into "disks". Starting at
      // the root takes every folder.
      if (folder.empty() || f.starts_with(folder + "/")) walk.push_back(f);
    }
    Node r = Typed("result", "ArrayOfHostDatastoreBrowserSearchResults");
    for (const std::string& f : walk) {
      // The root is written "[ds1]" and a folder "[ds1] disks/", so a client can append a file
      // name to the latter directly. A folder without matching entries still gets its own result.
      Node one = Typed("HostDatastoreBrowserSearchResults", "HostDatastoreBrowserSearchResults",
                       {RefLeaf("datastore", "Datastore", datastore),
                        Leaf("folderPath", "[" + dsName + "]" + (f.empty() ? "" : " " + f + "/"))});
      for (Node& e : entries(datastore, f, spec)) one.Children.push_back(std::move(e));
      r.Children.push_back(std::move(one));
    }
    result = std::move(r);
  }
  out.push_back(newTask("SearchDatastoreSubFolders_Task", datastore, failure, result));
  return std::nullopt;
}

std::optional<FakeVSphere::Fault> FakeVSphere::moveFile(const Node& op, std::vector<Node>& out) {
  if (op.ChildText("_this") != "FileManager") {
    return Fault{"ManagedObjectNotFound", "The object '" + op.ChildText("_this") + "' is unknown"};
  }
  std::string sourceDs, source, destinationDs, destination;
  const std::string sourceName = op.ChildText("sourceName");
  const std::string destinationName = op.ChildText("destinationName");
  if (!SplitDatastorePath(sourceName, sourceDs, source)) {
    return Fault{"InvalidDatastorePath", "Invalid datastore path '" + sourceName + "'."};
  }
  if (!SplitDatastorePath(destinationName, destinationDs, destination)) {
    return Fault{"InvalidDatastorePath", "Invalid datastore path '" + destinationName + "'."};
  }
  const std::string from = datastoreByName(op.ChildText("sourceDatacenter"), sourceDs);
  std::string to = op.ChildText("destinationDatacenter");
  // Without a destination datacenter the source's one is used. If neither is given, the first
  // datastore of that name is taken.
  to = datastoreByName(to.empty() ? op.ChildText("sourceDatacenter") : to, destinationDs);
  const bool force = vsphereapi::ParseBool(op.ChildText("force")).value_or(false);
  std::optional<Fault> failure = takeFailure("MoveDatastoreFile_Task");
  // Checked in the order source, destination folder, existing destination, so the first problem
  // decides the fault. Only files are looked up as a source, and a missing destination folder is
  // not created. force matters only when the destination exists.
  if (!failure && (from.empty() || !files_[from].contains(source))) {
    failure = Fault{"FileNotFound", "File " + sourceName + " was not found"};
  } else if (!failure && (to.empty() || !folderExists(to, Parent(destination)))) {
    failure = Fault{"FileNotFound", "File " + destinationName + " was not found"};
  } else if (!failure && files_[to].contains(destination) && !force) {
    failure = Fault{"FileAlreadyExists", "Cannot complete the operation because the file or "
                                         "folder " + destinationName + " already exists"};
  }
  if (!failure) {
    // The source entry is taken out and erased before the destination is written. With force and
    // equal paths the other order would delete the file just written. A source folder known only
    // through this file disappears with it, as folders are derived from paths.
    File moved = std::move(files_[from][source]);
    files_[from].erase(source);
    moved.Modified = Now();
    files_[to][destination] = std::move(moved);
  }
  out.push_back(newTask("MoveDatastoreFile_Task", from, failure, std::nullopt));
  return std::nullopt;
}

std::optional<FakeVSphere::Fault> FakeVSphere::deleteFile(const Node& op, std::vector<Node>& out) {
  if (op.ChildText("_this") != "FileManager") {
    return Fault{"ManagedObjectNotFound", "The object '" + op.ChildText("_this") + "' is unknown"};
  }
  std::string dsName, path;
  const std::string name = op.ChildText("name");
  if (!SplitDatastorePath(name, dsName, path)) {
    return Fault{"InvalidDatastorePath", "Invalid datastore path '" + name + "'."};
  }
  const std::string ds = datastoreByName(op.ChildText("datacenter"), dsName);
  std::optional<Fault> failure = takeFailure("DeleteDatastoreFile_Task");
  if (!failure) {
    // The erase is part of the condition: if it removed a file, the work is done and the branch
    // has nothing left to do. Otherwise path may name a folder, but not the root, which would
    // empty the datastore.
    if (!ds.empty() && files_[ds].erase(path) > 0) {
    } else if (!ds.empty() && !path.empty() && folderExists(ds, path)) {
      // A folder goes with everything below it.
      std::erase_if(files_[ds], [&](const auto& f) { return f.first.starts_with(path + "/"); });
      // Folders added by hand need their own removal; the derived ones went with their files. The
      // slash in the prefix keeps "disks2" when "disks" is deleted.
      std::erase_if(folders_[ds],
                    [&](const std::string& f) { return f == path || f.starts_with(path + "/"); });
    } else {
      failure = Fault{"FileNotFound", "File " + name + " was not found"};
    }
  }
  out.push_back(newTask("DeleteDatastoreFile_Task", ds, failure, std::nullopt));
  return std::nullopt;
}

bool FakeVSphere::authenticated(const httplib::Request& req) const {
  // The rejection switch overrules a known session. A request without a cookie looks up "", which
  // serve does not store.
  return !rejectSessions_ && sessions_.contains(SessionOf(req));
}

void FakeVSphere::transfer(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  Call call;
  call.Method = req.method + " /folder";
  call.UserAgent = req.get_header_value("User-Agent");
  call.Body = req.path;
  // Every way out goes through this once, so each transfer is recorded with its final outcome. A
  // status of 300 or more is kept as the call's fault in text form.
  auto answer = [&](int status) {
    res.status = status;
    if (status >= 300) call.Fault = std::to_string(status);
    calls_.push_back(call);
  };
  // Comes before the scripted failure, so a request without a session does not use that up.
  if (!authenticated(req)) return answer(401);
  if (auto f = failTransfer_.find(req.method); f != failTransfer_.end()) {
    const int status = f->second;
    failTransfer_.erase(f);
    return answer(status);
  }
  std::string datacenter;
  std::string dcPath = req.get_param_value("dcPath");
  // Gives dcPath the leading slash that inventoryPath writes, so "DC" and "/DC" name the same
  // datacenter.
  if (!dcPath.starts_with("/")) dcPath = "/" + dcPath;
  for (const auto& [id, o] : objects_) {
    if (o.Type == "Datacenter" && inventoryPath(id) == dcPath) datacenter = id;
  }
  const std::string ds =
      datacenter.empty() ? "" : datastoreByName(datacenter, req.get_param_value("dsName"));
  const std::string path = req.matches[1];
  // The parameters must name an existing datacenter and a datastore in it; an unknown one of
  // either ends here as 404.
  if (ds.empty() || path.empty()) return answer(404);
  if (req.method == "GET") {
    auto f = files_[ds].find(path);
    if (f == files_[ds].end()) return answer(404);
    res.set_content(f->second.Content, "application/octet-stream");
    return answer(200);
  }
  // An upload makes the folders it needs.
  const int64_t size = static_cast<int64_t>(req.body.size());
  // Replaces an existing file entirely, including its uuid, which is then empty. The status is 201
  // in that case too.
  files_[ds][path] = File{"", req.body, size, Now()};
  answer(201);
}

std::optional<FakeVSphere::Fault> FakeVSphere::queryDiskUuid(const Node& op,
                                                             std::vector<Node>& out) {
  const std::string name = op.ChildText("name");
  const std::string dc = op.ChildText("datacenter");
  if (!dc.empty() && typeOf(dc) != "Datacenter") {
    return Fault{"ManagedObjectNotFound", "The object '" + dc + "' has already been deleted"};
  }
  std::string ds, path;
  if (!SplitDatastorePath(name, ds, path)) {
    return Fault{"InvalidDatastorePath", "Invalid datastore path '" + name + "'."};
  }
  const std::string datastore = datastoreByName(dc, ds);
  // The name must end in .vmdk, so another file gets FileNotFound even though it exists. As above,
  // the empty check keeps [] from adding an entry for no datastore.
  if (datastore.empty() || !files_[datastore].contains(path) || !path.ends_with(".vmdk")) {
    return Fault{"FileNotFound", "File " + name + " was not found"};
  }
  // A disk uploaded or put with content has no uuid, and its returnval is then an empty element.
  out.push_back(Leaf("returnval", files_[datastore][path].Uuid));
  return std::nullopt;
}

}  // namespace nuvra::fake_vsphere
