/*
 * Resolves names, paths and patterns to inventory objects by asking the server for one level of
 * children at a time. List picks a starting object, usually through base, and then either searches
 * breadth-first for a bare name or narrows a set of candidates element by element. Find adds the
 * demand for a single result. InventoryPath goes the other way, from an object up through its
 * parents. Paths are built with the root folder as the empty string, so that joining a name gives
 * "/DC1".
 */
#include "platform/vsphereapi/finder.h"

#include <fnmatch.h>

#include <deque>

#include "base/format.h"

namespace nuvra::vsphereapi {
namespace {

// Deeper than any inventory; a parent chain longer than this is a loop.
constexpr int kMaxDepth = 64;

// Empty elements are dropped, so "/DC1//vm/" gives "DC1" and "vm", and "/" gives nothing.
std::vector<std::string> Elements(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    std::string_view e = text.substr(0, slash);
    if (!e.empty()) out.emplace_back(e);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  return out;
}

bool Matches(const std::string& pattern, const std::string& name) {
  // With no flags set, matching is case-sensitive and a leading dot in a name gets no special
  // treatment. Any nonzero answer, including an error, counts as no match.
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

bool OfKind(InventoryKind kind, std::string_view type) {
  switch (kind) {
    case InventoryKind::kDatacenter:
      return type == "Datacenter";
    case InventoryKind::kDatastore:
      return type == "Datastore";
    case InventoryKind::kVirtualMachine:
      return type == "VirtualMachine";
    case InventoryKind::kResourcePool:
      return type == "ResourcePool";
  }
  return false;
}

// The containers a search for the kind looks into.
bool SearchedFor(InventoryKind kind, std::string_view type) {
  // Folders nest under every kind's starting folder, so they are searched whatever the kind.
  if (type == "Folder") return true;
  switch (kind) {
    case InventoryKind::kDatacenter:
      // Datacenters sit in folders only, so the search never goes down into a datacenter.
      return false;
    case InventoryKind::kDatastore:
      return type == "StoragePod";
    case InventoryKind::kVirtualMachine:
      return type == "VirtualApp";
    case InventoryKind::kResourcePool:
      // Pools hang below compute resources and below other pools, so a pool can be both a result
      // and a container to search further.
      return type == "ComputeResource" || type == "ClusterComputeResource" ||
             type == "ResourcePool" || type == "VirtualApp";
  }
  return false;
}

// The folder of the datacenter that holds the kind.
std::string_view FolderName(InventoryKind kind) {
  switch (kind) {
    case InventoryKind::kDatastore:
      return "datastore";
    case InventoryKind::kVirtualMachine:
      return "vm";
    case InventoryKind::kResourcePool:
      return "host";
    case InventoryKind::kDatacenter:
      break;
  }
  return "";
}

// One level of the inventory below any container; the server applies the
// specifications that fit the object's type.
const std::vector<TraversalSpec>& ChildTraversals() {
  // The last, empty list in each entry names no further selection, which keeps a request to a
  // single level. Entries for a base type also serve its derived types: a cluster is read through
  // the ComputeResource ones, a vApp through poolPools as well as vAppVms.
  static const std::vector<TraversalSpec> specs = {
      {"folderChildren", "Folder", "childEntity", false, {}},
      {"datacenterVm", "Datacenter", "vmFolder", false, {}},
      {"datacenterHost", "Datacenter", "hostFolder", false, {}},
      {"datacenterDatastore", "Datacenter", "datastoreFolder", false, {}},
      {"datacenterNetwork", "Datacenter", "networkFolder", false, {}},
      {"computeHosts", "ComputeResource", "host", false, {}},
      {"computePool", "ComputeResource", "resourcePool", false, {}},
      {"poolPools", "ResourcePool", "resourcePool", false, {}},
      {"vAppVms", "VirtualApp", "vm", false, {}},
  };
  return specs;
}

std::string Join(const std::string& parent, const std::string& name) { return parent + "/" + name; }

}  // namespace

std::string_view KindWord(InventoryKind kind) {
  switch (kind) {
    case InventoryKind::kDatacenter:
      return "datacenter";
    case InventoryKind::kDatastore:
      return "datastore";
    case InventoryKind::kVirtualMachine:
      return "vm";
    case InventoryKind::kResourcePool:
      return "resource pool";
  }
  return "";
}

Finder::Finder(SoapClient& soap, const ServiceContent& content,
               std::optional<InventoryObject> datacenter)
    : soap_(soap), content_(content), datacenter_(std::move(datacenter)) {}

// Asks for the name of each object one step below obj in a single request, whatever obj's type is.
// The walks in List and base both rest on it.
Result<std::vector<Finder::Child>> Finder::children(const CallContext& ctx,
                                                    const ManagedObjectReference& obj) {
  PropertyFilterSpec spec;
  spec.PropSet.push_back({"ManagedEntity", false, {"name"}});
  // The true skips obj itself, so only its children come back.
  spec.ObjectSet.push_back({obj, true, ChildTraversals()});
  auto found = RetrieveProperties(soap_, ctx, content_.PropertyCollector, spec);
  if (!found) return std::unexpected(found.error());
  std::vector<Child> out;
  for (const ObjectContent& oc : *found) {
    const Node* name = oc.Get("name");
    // An object whose name was not returned keeps its place with an empty name.
    out.push_back({oc.Obj, name != nullptr ? name->Text : std::string()});
  }
  return out;
}

// Gives the object that relative lookups start from, along with its path, so that results carry
// full inventory paths. Kinds other than datacenters need the datacenter given to the constructor.
Result<InventoryObject> Finder::base(const CallContext& ctx, InventoryKind kind) {
  if (kind == InventoryKind::kDatacenter) return InventoryObject{content_.RootFolder, ""};
  if (!datacenter_) return std::unexpected(Error("no datacenter to look in"));
  auto below = children(ctx, datacenter_->Ref);
  if (!below) return std::unexpected(below.error());
  for (const Child& c : *below) {
    // The folder is found by its exact name among the datacenter's children, costing one request
    // per lookup.
    if (c.Name == FolderName(kind)) return InventoryObject{c.Ref, Join(datacenter_->Path, c.Name)};
  }
  return std::unexpected(
      Errorf("datacenter %s has no %s folder", datacenter_->Path, FolderName(kind)));
}

Result<std::vector<InventoryObject>> Finder::List(const CallContext& ctx, InventoryKind kind,
                                                  std::string_view text) {
  std::vector<InventoryObject> found;
  const std::vector<std::string> elements = Elements(text);
  // A text that is not empty and has no slash yields exactly one element, which makes
  // elements.front() below valid. An empty text takes the other branch.
  if (!text.empty() && text.find('/') == std::string_view::npos) {
    auto start = base(ctx, kind);
    if (!start) return std::unexpected(start.error());
    // Each queued object carries its distance from the start. The queue makes the search
    // breadth-first, so nearer matches come before deeper ones.
    std::deque<std::pair<InventoryObject, int>> queue{{*start, 0}};
    while (!queue.empty()) {
      auto [at, depth] = std::move(queue.front());
      queue.pop_front();
      // Containers past the limit are passed over without an error, so the search ends even if the
      // containers form a cycle.
      if (depth > kMaxDepth) continue;
      auto below = children(ctx, at.Ref);
      if (!below) return std::unexpected(below.error());
      for (const Child& c : *below) {
        InventoryObject o{c.Ref, Join(at.Path, c.Name)};
        // Matching and descending are separate tests: a resource pool that matches is still
        // searched for pools inside it. The copy into found has to come before the move into the
        // queue.
        if (OfKind(kind, c.Ref.Type) && Matches(elements.front(), c.Name)) found.push_back(o);
        if (SearchedFor(kind, c.Ref.Type)) queue.emplace_back(std::move(o), depth + 1);
      }
    }
  } else {
    std::vector<InventoryObject> current;
    if (text.starts_with("/")) {
      current.push_back({content_.RootFolder, ""});
    } else {
      auto start = base(ctx, kind);
      if (!start) return std::unexpected(start.error());
      current.push_back(*start);
    }
    // Each element replaces the candidates with their matching children. For "/DC1/vm/node-*" the
    // set goes from the root to DC1, then to its vm folder, then to each child whose name starts
    // with "node-". Patterns may match several objects at any step, and each of them costs a
    // request at the next.
    for (const std::string& e : elements) {
      std::vector<InventoryObject> next;
      for (const InventoryObject& at : current) {
        auto below = children(ctx, at.Ref);
        if (!below) return std::unexpected(below.error());
        for (const Child& c : *below) {
          if (Matches(e, c.Name)) next.push_back({c.Ref, Join(at.Path, c.Name)});
        }
      }
      current = std::move(next);
      if (current.empty()) break;
    }
    // The kind is checked only on the final candidates, since the steps before pass through
    // folders and other types. With no elements, as for "" or "/", the starting folder itself is
    // tested here, is of no searched kind, and the lookup ends as not found.
    for (InventoryObject& o : current) {
      if (OfKind(kind, o.Ref.Type)) found.push_back(std::move(o));
    }
  }
  if (found.empty()) {
    return std::unexpected(
        Error(Sprintf("%s '%s' not found", KindWord(kind), text), ErrorKind::kNotExist));
  }
  return found;
}

Result<InventoryObject> Finder::Find(const CallContext& ctx, InventoryKind kind,
                                     std::string_view text) {
  auto all = List(ctx, kind, text);
  if (!all) return std::unexpected(all.error());
  if (all->size() > 1) {
    return std::unexpected(Errorf("path '%s' resolves to multiple %ss", text, KindWord(kind)));
  }
  // List never succeeds with an empty vector, so front() is valid here.
  return std::move(all->front());
}

Result<std::string> InventoryPath(SoapClient& soap, const CallContext& ctx,
                                  const ServiceContent& content,
                                  const ManagedObjectReference& obj) {
  std::vector<std::string> names;
  ManagedObjectReference at = obj;
  // The root is tested before its name is read, which keeps that name out of the path.
  for (int step = 0; at != content.RootFolder; ++step) {
    // A parent chain that never reaches the root would otherwise send requests forever.
    if (step > kMaxDepth)
      return std::unexpected(Errorf("the parents of %s form a loop", obj.String()));
    std::vector<std::string> props = {"name", "parent"};
    // A machine in a vApp has the vApp as parentVApp and no parent.
    if (at.Type == "VirtualMachine") props.push_back("parentVApp");
    auto found = RetrieveObjects(soap, ctx, content.PropertyCollector, {at}, props);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(Errorf("%s not found", at.String()));
    const ObjectContent& oc = found->front();
    const Node* name = oc.Get("name");
    names.push_back(name != nullptr ? name->Text : std::string());
    const Node* parent = oc.Get("parent");
    // The vApp is used only when there is no plain parent, and it then stands in the path as the
    // machine's parent.
    if (parent == nullptr) parent = oc.Get("parentVApp");
    if (parent == nullptr) {
      return std::unexpected(Errorf("%s is not in the inventory", obj.String()));
    }
    at = parent->Ref();
  }
  std::string path;
  // Names were collected from the object upwards, so they are joined in reverse: node-1, linux,
  // vm, DC1 gives "/DC1/vm/linux/node-1".
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  // No names were collected when obj is the root folder itself, whose path is "/".
  return path.empty() ? std::string("/") : path;
}

}  // namespace nuvra::vsphereapi
