/*
 * Reads resource pools, datastores and machine templates from vSphere into plain records, and
 * turns such records into Value maps for output. The two listing calls work alike: list the
 * inventory, keep the objects whose names were asked for, fetch their properties in one request,
 * then convert them one by one. A pool needs further requests for the compute resource it belongs
 * to and, outside a cluster, for that resource's datastores. Numbers and truth values are read
 * through an xml::Fields that gathers parse errors and is checked after a group of reads, so
 * nothing read may be returned before that check. One record that fails to convert fails the whole
 * list.
 */
#include "common/pkg/cloud-client/vmware/vsphere/listing.h"

#include <algorithm>

#include "common/pkg/cloud-client/vmware/vsphere/client.h"

namespace nuvra::vsphere {
namespace {

// An empty path is left out instead of being written as "". Datastores read by GetDatastoresByRefs
// have no path set, so their maps have no such key.
void PutCommon(Value::Map& m, const Common& c) {
  m["name"] = Value(c.Name);
  if (!c.Path.empty()) m["path"] = Value(c.Path);
}

template <class T>
Value List(const std::vector<T>& items) {
  Value::List out;
  for (const T& i : items) out.push_back(ToValue(i));
  return Value(std::move(out));
}

// Keeps "not known" apart from "none": a missing vector becomes a default Value, an empty one an
// empty list.
template <class T>
Value OptionalList(const std::optional<std::vector<T>>& items) {
  return items ? List(*items) : Value();
}

// A missing parent node counts as a missing value and is not an error, so callers can pass the
// result of a lookup without testing it. The limits let a caller narrow the result to a smaller
// type afterwards.
std::optional<int64_t> OptionalInt(const vsphereapi::Node* n, std::string_view name, xml::Fields& f,
                                   int64_t min = INT64_MIN, int64_t max = INT64_MAX) {
  return n != nullptr ? n->ChildInt(name, f, min, max) : std::nullopt;
}

std::optional<bool> OptionalBool(const vsphereapi::Node* n, std::string_view name, xml::Fields& f) {
  return n != nullptr ? n->ChildBool(name, f) : std::nullopt;
}

// The default text form of an option's value: text unchanged, numbers in
// decimal, truth values as true or false.
std::string OptionText(const vsphereapi::Node& value) {
  // The declared type decides the form. Text that does not parse as that type falls through to the
  // end and is returned as it came, so a bad value is still shown.
  const std::string type = value.TypeName();
  if (type == "boolean") {
    if (auto b = vsphereapi::ParseBool(value.Text)) return *b ? "true" : "false";
  } else if (type == "int" || type == "long" || type == "short" || type == "byte") {
    if (auto i = vsphereapi::ParseInt(value.Text)) return std::to_string(*i);
  }
  return value.Text;
}

}  // namespace

Value ToValue(const Datastore& d) {
  Value::Map m;
  PutCommon(m, d);
  m["type"] = Value(d.Type);
  m["capacity"] = Value(d.Capacity);
  m["freeSpace"] = Value(d.FreeSpace);
  m["clusterDatastore"] = Value(d.ClusterDatastore);
  return Value(std::move(m));
}

Value ToValue(const DiskInfo& d) {
  return Value(Value::Map{{"name", Value(d.Name)},
                          {"capacityInBytes", Value(d.CapacityInBytes)},
                          {"fileName", Value(d.FileName)}});
}

Value ToValue(const Param& p) {
  return Value(Value::Map{{"key", Value(p.Key)}, {"value", Value(p.Value)}});
}

Value ToValue(const Template& t) {
  Value::Map m;
  PutCommon(m, t);
  m["initType"] = Value(t.InitType);
  m["cpuCount"] = Value(t.CPUCount);
  m["memorySizeMB"] = Value(t.MemorySizeMB);
  // Both keys are written even when the lists are missing, unlike the optional fields of a
  // resource pool, whose keys are dropped.
  m["disks"] = OptionalList(t.Disks);
  m["configParameters"] = OptionalList(t.ConfigParameters);
  return Value(std::move(m));
}

Value ToValue(const ResourcePool& p) {
  Value::Map m;
  PutCommon(m, p);
  // Tests whether the optional is set, not what it holds: a reservation of 0 or a false flag is
  // still written, and only a value the server did not give is left out.
  auto put = [&](const char* key, const auto& v) {
    if (v) m[key] = Value(*v);
  };
  put("cpuReservation", p.CPUReservation);
  put("cpuExpandableReservation", p.CPUExpandableReservation);
  put("cpuLimit", p.CPULimit);
  put("memoryReservation", p.MemoryReservation);
  put("memoryExpandableReservation", p.MemoryExpandableReservation);
  put("memoryLimit", p.MemoryLimit);
  // These fields are plain numbers, so 0 has to stand for "not set". A pool in a cluster keeps
  // them at 0 and shows the cluster's name instead.
  if (p.TotalMemory != 0) m["totalMemory"] = Value(p.TotalMemory);
  if (p.NumCPUCores != 0) m["numCpuCores"] = Value(static_cast<int64_t>(p.NumCPUCores));
  if (p.NumCPUThreads != 0) m["numCpuThreads"] = Value(static_cast<int64_t>(p.NumCPUThreads));
  if (!p.Cluster.empty()) m["cluster"] = Value(p.Cluster);
  if (!p.Datastores.empty()) m["datastores"] = List(p.Datastores);
  return Value(std::move(m));
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

Result<std::string> getComputeResourcePath(const std::string& poolPath) {
  // Takes the first path segment below "/host/". In /DC1/host/c1/Resources/web the match is at 4,
  // the name starts at 4 + 6 = 10, and the next slash at 12 ends the result: /DC1/host/c1.
  const size_t host = poolPath.find("/host/");
  if (host == std::string::npos) {
    return std::unexpected(Errorf("cannot get compute resource path from '%s'", poolPath));
  }
  const size_t slash = poolPath.find('/', host + 6);
  // Without a further slash the path names the compute resource itself, so it cannot be a pool's
  // path.
  if (slash == std::string::npos) {
    return std::unexpected(
        Error("compute resource path should not be the same as the resource pool path"));
  }
  return poolPath.substr(0, slash);
}

std::string extractResourcePoolName(const std::string& poolPath) {
  // Gives everything below the last "/host/", not just the final segment:
  // /DC1/host/c1/Resources/web becomes c1/Resources/web. This keeps pools of the same name in
  // different clusters apart. Other paths fall back to their last segment.
  const size_t host = poolPath.rfind("/host/");
  if (host != std::string::npos) return poolPath.substr(host + 6);
  const size_t slash = poolPath.rfind('/');
  return slash == std::string::npos ? poolPath : poolPath.substr(slash + 1);
}

std::string getTemplateName(const std::string& path, const std::string& datacenterPath) {
  // The path below the datacenter's machine folder, from its "/" on:
  // /DC1/vm/tpl is /tpl, and folders of the user's whose names begin with
  // "vm" keep them (/DC1/vm/vmware/tpl is /vmware/tpl).
  const std::string folder = datacenterPath + "/vm/";
  // The size test excludes the folder path itself, which has no machine name after it.
  if (path.starts_with(folder) && path.size() > folder.size()) {
    // Stepping back by one keeps the slash: "/DC1/vm/" has 8 characters, so the cut is at 7 and
    // leaves "/tpl".
    return path.substr(folder.size() - 1);
  }
  // A path outside the folder gives its last segment without a slash: /DC2/vm/tpl with datacenter
  // /DC1 is "tpl".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<DiskInfo> toDiskInfo(const std::vector<vsphereapi::VirtualDevice>& devices) {
  std::vector<DiskInfo> out;
  for (const vsphereapi::VirtualDevice& d : devices) {
    if (d.Type != "VirtualDisk") continue;
    DiskInfo i;
    i.Name = d.Label.value_or("");
    i.CapacityInBytes = d.CapacityInBytes;
    // The file name is taken from this one backing type only. A disk with another backing stays in
    // the list with the default file name.
    if (d.BackingType == "VirtualDiskFlatVer2BackingInfo") i.FileName = d.BackingFileName;
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<Param> toConfigParams(const std::vector<const vsphereapi::Node*>& options) {
  std::vector<Param> out;
  for (const vsphereapi::Node* o : options) {
    const vsphereapi::Node* value = o->Child("value");
    // An option without a value keeps its place with an empty text. Order and repeated keys stay
    // as the server sent them.
    out.push_back({o->ChildText("key"), value != nullptr ? OptionText(*value) : std::string()});
  }
  return out;
}

// A property the server left out is no error; its fields keep their defaults. Without "config" the
// disks and parameters stay unset, while a config without hardware gives an empty device list to
// parse.
Result<Template> toTemplate(const vsphereapi::ObjectContent& machine, const std::string& path,
                            const std::string& datacenterPath) {
  xml::Fields f;
  Template t;
  t.Name = getTemplateName(path, datacenterPath);
  t.Path = path;
  if (const vsphereapi::Node* guest = machine.Get("guest")) {
    // Either sign is enough: an install type, or any version status except guestToolsNotInstalled.
    // An empty status therefore counts as tools being present.
    if (!guest->ChildText("toolsInstallType").empty() ||
        guest->ChildText("toolsVersionStatus") != "guestToolsNotInstalled") {
      t.InitType = "vm-tools";
    }
  }
  if (const vsphereapi::Node* summary = machine.Get("summary")) {
    const vsphereapi::Node* config = summary->Child("config");
    // The limits match the 32-bit fields, so the cast cannot cut a number short.
    t.CPUCount =
        static_cast<int32_t>(OptionalInt(config, "numCpu", f, INT32_MIN, INT32_MAX).value_or(0));
    t.MemorySizeMB = static_cast<int32_t>(
        OptionalInt(config, "memorySizeMB", f, INT32_MIN, INT32_MAX).value_or(0));
  }
  if (const vsphereapi::Node* config = machine.Get("config")) {
    const vsphereapi::Node* hardware = config->Child("hardware");
    // ParseDevices is given one node with the devices as its children, so they are copied out from
    // among the other hardware settings.
    vsphereapi::Node devices;
    if (hardware != nullptr) {
      for (const vsphereapi::Node* d : hardware->All("device")) devices.Children.push_back(*d);
    }
    auto parsed = vsphereapi::ParseDevices(devices);
    if (!parsed) return std::unexpected(parsed.error());
    t.Disks = toDiskInfo(*parsed);
    t.ConfigParameters = toConfigParams(config->All("extraConfig"));
  }
  // Hands back the template only if the numbers read through f were good.
  return f.Finish(std::move(t));
}

Result<std::vector<ResourcePool>> Client::GetResourcePools(const CallContext& ctx,
                                                           const std::vector<std::string>& names) {
  auto pools = finder(ctx).List(ctx, vsphereapi::InventoryKind::kResourcePool, "*");
  if (!pools) {
    return std::unexpected(Error::Wrap(
        pools.error(), Sprintf("cannot find resource pools for datacenter '%s'", datacenterName_)));
  }
  std::vector<ManagedObjectReference> refs;
  // The retrieved objects carry their reference but not their inventory path, so the path is
  // remembered here by reference.
  std::map<ManagedObjectReference, std::string> paths;
  for (const vsphereapi::InventoryObject& p : *pools) {
    // A pool may be asked for by its full path or by the short form that also becomes its record's
    // name. Names that match nothing are passed over silently.
    if (contains(names, p.Path) || contains(names, extractResourcePoolName(p.Path))) {
      refs.push_back(p.Ref);
      paths[p.Ref] = p.Path;
    }
  }
  // With no match refs is empty and the request is still made. The property list is empty too, and
  // toResourcePool reads "summary" from what comes back.
  auto retrieved =
      vsphereapi::RetrieveObjects(*vSphereClient_, ctx, content_.PropertyCollector, refs, {});
  if (!retrieved) {
    return std::unexpected(
        Error::Wrap(retrieved.error(),
                    Sprintf("unable to get resources %v", vsphereapi::FormatReferences(refs))));
  }
  std::vector<ResourcePool> out;
  for (const vsphereapi::ObjectContent& pool : *retrieved) {
    auto record = toResourcePool(ctx, pool, paths[pool.Obj]);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Fills one record from the pool's own summary, then lets addComputeResourceSummary add what
// belongs to the host or cluster. Each missing level of the summary leaves the values below it
// unset.
Result<ResourcePool> Client::toResourcePool(const CallContext& ctx,
                                            const vsphereapi::ObjectContent& pool,
                                            const std::string& path) {
  ResourcePool r;
  r.Name = extractResourcePoolName(path);
  r.Path = path;
  const vsphereapi::Node* summary = pool.Get("summary");
  const vsphereapi::Node* config = summary != nullptr ? summary->Child("config") : nullptr;
  const vsphereapi::Node* cpu = config != nullptr ? config->Child("cpuAllocation") : nullptr;
  const vsphereapi::Node* memory = config != nullptr ? config->Child("memoryAllocation") : nullptr;
  xml::Fields f;
  r.CPUReservation = OptionalInt(cpu, "reservation", f);
  r.CPUExpandableReservation = OptionalBool(cpu, "expandableReservation", f);
  r.CPULimit = OptionalInt(cpu, "limit", f);
  r.MemoryReservation = OptionalInt(memory, "reservation", f);
  r.MemoryExpandableReservation = OptionalBool(memory, "expandableReservation", f);
  r.MemoryLimit = OptionalInt(memory, "limit", f);
  // Checked before the requests below, so a pool with unreadable numbers costs no more calls.
  if (!f.ok()) return std::unexpected(f.status().error());
  if (auto s = addComputeResourceSummary(ctx, path, r); !s) return std::unexpected(s.error());
  return r;
}

Result<ObjectHandle> Client::getComputeResourceReference(const std::string& path) {
  auto ref = vsphereapi::FindByInventoryPath(*vSphereClient_, CallContext::Background(),
                                             content_.SearchIndex, path);
  if (!ref) {
    return std::unexpected(
        Error::Wrap(ref.error(), Sprintf("cannot find Compute Resource by path '%s'", path)));
  }
  // The search can succeed and find nothing, and a path can also lead to a folder or some other
  // object. Only the two compute types are accepted.
  if (!*ref || ((*ref)->Type != "ComputeResource" && (*ref)->Type != "ClusterComputeResource")) {
    return std::unexpected(Errorf("cannot get Compute Resource reference by path '%s'", path));
  }
  return ObjectHandle{**ref, path};
}

Status Client::addComputeResourceSummary(const CallContext& ctx, const std::string& path,
                                         ResourcePool& record) {
  auto computePath = getComputeResourcePath(path);
  if (!computePath) return std::unexpected(computePath.error());
  auto compute = getComputeResourceReference(*computePath);
  if (!compute) return std::unexpected(compute.error());
  // In a cluster only the name is recorded: /DC1/host/c1 gives c1. The early return leaves totals
  // and datastores unset. The slash is sure to exist, since the path contains "/host/".
  if (compute->Reference.Type == "ClusterComputeResource") {
    const size_t slash = computePath->rfind('/');
    record.Cluster = computePath->substr(slash + 1);
    return {};
  }
  auto found = vsphereapi::RetrieveObjects(*vSphereClient_, ctx, content_.PropertyCollector,
                                           {compute->Reference}, {"summary", "datastore"});
  if (!found) return std::unexpected(found.error());
  std::vector<ManagedObjectReference> datastores;
  // If nothing came back, the totals stay unset and the empty reference list below yields an empty
  // datastore list.
  if (!found->empty()) {
    const vsphereapi::ObjectContent& oc = found->front();
    if (const vsphereapi::Node* summary = oc.Get("summary")) {
      xml::Fields f;
      record.TotalMemory = summary->ChildInt("totalMemory", f).value_or(0);
      // The limits make the narrowing to 16 bits exact: a count above 32767 is reported through f
      // instead of wrapping to a negative number.
      record.NumCPUCores = static_cast<int16_t>(
          summary->ChildInt("numCpuCores", f, INT16_MIN, INT16_MAX).value_or(0));
      record.NumCPUThreads = static_cast<int16_t>(
          summary->ChildInt("numCpuThreads", f, INT16_MIN, INT16_MAX).value_or(0));
      if (!f.ok()) return std::unexpected(f.status().error());
    }
    if (const vsphereapi::Node* list = oc.Get("datastore")) {
      for (const vsphereapi::Node& r : list->Children) datastores.push_back(r.Ref());
    }
  }
  auto records = GetDatastoresByRefs(ctx, datastores);
  if (!records) return std::unexpected(records.error());
  record.Datastores = std::move(*records);
  return {};
}

Result<std::vector<Datastore>> Client::GetDatastoresByRefs(
    const CallContext& ctx, const std::vector<ManagedObjectReference>& refs) {
  std::vector<ManagedObjectReference> datastores;
  for (const ManagedObjectReference& r : refs) {
    // References of other types are dropped, so callers may pass a mixed list.
    if (r.Type == "Datastore") datastores.push_back(r);
  }
  // Nothing to ask for, so the server is not called.
  if (datastores.empty()) return std::vector<Datastore>{};
  auto found = vsphereapi::RetrieveObjects(*vSphereClient_, ctx, content_.PropertyCollector,
                                           datastores, {"summary"});
  if (!found) {
    return std::unexpected(Error::Wrap(
        found.error(),
        Sprintf("cannot retrieve datastores '%v'", vsphereapi::FormatReferences(datastores))));
  }
  std::vector<Datastore> out;
  xml::Fields f;
  for (const vsphereapi::ObjectContent& oc : *found) {
    const vsphereapi::Node* summary = oc.Get("summary");
    // A datastore without a summary, or not marked accessible, is skipped without an error. The
    // result can thus be shorter than the list of references.
    if (summary == nullptr || !summary->ChildBool("accessible", f).value_or(false)) continue;
    Datastore d;
    d.Name = summary->ChildText("name");
    d.Type = summary->ChildText("type");
    // A missing capacity or free space reads as 0, while an unreadable one makes the check after
    // the loop fail the call.
    d.Capacity = summary->ChildInt("capacity", f).value_or(0);
    d.FreeSpace = summary->ChildInt("freeSpace", f).value_or(0);
    out.push_back(std::move(d));
  }
  if (!f.ok()) return std::unexpected(f.status().error());
  // Sorts by name so that the output does not depend on the server's order; datastores with equal
  // names keep the order they came in.
  std::stable_sort(out.begin(), out.end(),
                   [](const Datastore& a, const Datastore& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<Template>> Client::GetTemplates(const CallContext& ctx,
                                                   const std::vector<std::string>& names) {
  auto machines = finder(ctx).List(ctx, vsphereapi::InventoryKind::kVirtualMachine, "*");
  if (!machines) {
    // The message shows only the last segment of the datacenter's path: /DC1 gives DC1.
    const std::string& dcPath = datacenter_.InventoryPath;
    const size_t slash = dcPath.rfind('/');
    const std::string dcName = slash == std::string::npos ? dcPath : dcPath.substr(slash + 1);
    return std::unexpected(
        Error::Wrap(machines.error(), Sprintf("cannot find VMs for datacenter '%s'", dcName)));
  }
  std::vector<ManagedObjectReference> refs;
  std::map<ManagedObjectReference, std::string> paths;
  for (const vsphereapi::InventoryObject& m : *machines) {
    // Only full inventory paths match here, while pools can also be asked for by their short name.
    // Whether the machine is marked as a template is not tested.
    if (contains(names, m.Path)) {
      refs.push_back(m.Ref);
      paths[m.Ref] = m.Path;
    }
  }
  auto retrieved =
      vsphereapi::RetrieveObjects(*vSphereClient_, ctx, content_.PropertyCollector, refs, {});
  if (!retrieved) return std::unexpected(retrieved.error());
  std::vector<Template> out;
  for (const vsphereapi::ObjectContent& machine : *retrieved) {
    // The machine's path comes from the listing above, and the datacenter's path lets
    // getTemplateName cut the common folder off it.
    auto t = toTemplate(machine, paths[machine.Obj], datacenter_.InventoryPath);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace nuvra::vsphere
