#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/vsphereapi/node.h"
#include "platform/vsphereapi/soap.h"
#include "platform/vsphereapi/vim.h"

// Inventory lookups by name, inventory path or pattern, asking the server
// only for the names of the objects they walk.
//
// An inventory path is the slash-separated names from the root folder
// ("/DC1/vm/linux/node-1"). A lookup text is resolved in one of three ways:
//  - beginning with "/": element by element from the root folder;
//  - holding a "/" elsewhere: element by element from the kind's folder
//    (the datacenter's "vm", "datastore" or "host" folder; the root
//    folder for datacenters);
//  - a bare name: every object of the kind at any depth below the kind's
//    folder whose name matches.
// Each element is a shell pattern ("*", "?", "[...]") matched against
// the names as the server writes them.
namespace nuvra::vsphereapi {

enum class InventoryKind { kDatacenter, kDatastore, kVirtualMachine, kResourcePool };

// "datacenter", "datastore", "vm", "resource pool": the words of the
// lookup's messages.
std::string_view KindWord(InventoryKind kind);

// An object found in the inventory: its reference and inventory path.
struct InventoryObject {
  ManagedObjectReference Ref;
  std::string Path;
};

class Finder {
 public:
  // datacenter: the datacenter the kinds other than datacenters are
  // looked up in; none for datacenter lookups only.
  Finder(SoapClient& soap, const ServiceContent& content,
         std::optional<InventoryObject> datacenter = std::nullopt);

  // Every object of the kind that the text names, in the server's order
  // within each folder. None fails with "<kind> '<text>' not found" (kind
  // not-exist).
  [[nodiscard]] Result<std::vector<InventoryObject>> List(const CallContext& ctx,
                                                          InventoryKind kind,
                                                          std::string_view text);
  // The one object the text names; several fail with
  // "path '<text>' resolves to multiple <kind>s".
  [[nodiscard]] Result<InventoryObject> Find(const CallContext& ctx, InventoryKind kind,
                                             std::string_view text);

 private:
  struct Child {
    ManagedObjectReference Ref;
    std::string Name;
  };
  // The objects directly below obj (a folder's entities, a datacenter's
  // folders, a compute resource's hosts and root pool, a pool's pools and
  // a vApp's machines), with their names.
  [[nodiscard]] Result<std::vector<Child>> children(const CallContext& ctx,
                                                    const ManagedObjectReference& obj);
  [[nodiscard]] Result<InventoryObject> base(const CallContext& ctx, InventoryKind kind);

  SoapClient& soap_;
  ServiceContent content_;
  std::optional<InventoryObject> datacenter_;
};

// The inventory path of an object, found by walking up its parents to the
// root folder (whose own name is not part of paths).
[[nodiscard]] Result<std::string> InventoryPath(SoapClient& soap, const CallContext& ctx,
                                                const ServiceContent& content,
                                                const ManagedObjectReference& obj);

}  // namespace nuvra::vsphereapi
