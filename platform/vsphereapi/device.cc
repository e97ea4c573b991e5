/*
 * Turns the server's device list into VirtualDevice values and builds the node tree for attaching
 * an existing disk file. Reading shares one xml::Fields over the whole list, so number errors are
 * gathered there and decide the result at the end. Building works on plain Node values, whose Type
 * and Attributes become XML attributes when Writer::Copy sends them.
 */
#include "platform/vsphereapi/device.h"

namespace nuvra::vsphereapi {
namespace {

Node Leaf(std::string name, std::string text) {
  Node n;
  n.Name = std::move(name);
  n.Text = std::move(text);
  return n;
}

// A 32-bit field of the device; none when absent.
std::optional<int32_t> Int32(const Node& n, std::string_view name, xml::Fields& f) {
  // The bounds passed here make the narrowing cast below lossless.
  auto v = n.ChildInt(name, f, INT32_MIN, INT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

}  // namespace

Result<std::vector<VirtualDevice>> ParseDevices(const Node& arrayOfVirtualDevice) {
  std::vector<VirtualDevice> out;
  xml::Fields f;
  for (const Node& n : arrayOfVirtualDevice.Children) {
    VirtualDevice d;
    d.Type = n.TypeName();
    // A device without an xsi:type is known by its element name instead.
    if (d.Type.empty()) d.Type = n.Name;
    // An absent key reads as 0, while controllerKey and unitNumber stay optional, so that unit 0
    // differs from no unit.
    d.Key = Int32(n, "key", f).value_or(0);
    if (const Node* info = n.Child("deviceInfo")) d.Label = info->ChildText("label");
    d.ControllerKey = Int32(n, "controllerKey", f);
    d.UnitNumber = Int32(n, "unitNumber", f);
    if (const Node* backing = n.Child("backing")) {
      d.BackingType = backing->TypeName();
      d.BackingFileName = backing->ChildText("fileName");
    }
    d.CapacityInBytes = n.ChildInt("capacityInBytes", f).value_or(0);
    for (const Node* k : n.All("device")) {
      // A key that cannot be read is left out of the list, and f holds the error.
      if (auto key = f.Int32("device", k->Text)) d.Devices.push_back(*key);
    }
    d.ScsiCtlrUnitNumber = Int32(n, "scsiCtlrUnitNumber", f);
    // The whole node is copied, so fields not read above survive when the device is sent back.
    d.Raw = n;
    out.push_back(std::move(d));
  }
  // One malformed number in one device fails the whole list, not just that device.
  return f.Finish(std::move(out));
}

bool IsSCSIController(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "VirtualSCSIController",     "ParaVirtualSCSIController",    "VirtualBusLogicController",
      "VirtualLsiLogicController", "VirtualLsiLogicSASController",
  };
  // The comparison is exact and knows no inheritance, so a further controller type counts only
  // once it is in the table.
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

Node NewDiskDevice(int32_t controllerKey, int32_t unitNumber, const std::string& fileName,
                   const ManagedObjectReference& datastore, const std::string& diskMode,
                   bool thinProvisioned) {
  // The schema's order: VirtualDevice's key, backing, controllerKey and
  // unitNumber, then VirtualDisk's capacityInKB, which the schema requires
  // (zero: the file's own size stays).
  Node backing;
  backing.Name = "backing";
  backing.Type = "VirtualDiskFlatVer2BackingInfo";
  backing.Children.push_back(Leaf("fileName", fileName));
  Node ds = Leaf("datastore", datastore.Value);
  // Node::Ref reads a reference's type from this plain attribute, not from the xsi:type held in
  // Node::Type.
  ds.Attributes.emplace_back("type", datastore.Type);
  backing.Children.push_back(std::move(ds));
  backing.Children.push_back(Leaf("diskMode", diskMode));
  backing.Children.push_back(Leaf("thinProvisioned", thinProvisioned ? "true" : "false"));

  Node disk;
  disk.Name = "device";
  disk.Type = "VirtualDisk";
  disk.Children.push_back(Leaf("key", "-1"));
  disk.Children.push_back(std::move(backing));
  disk.Children.push_back(Leaf("controllerKey", std::to_string(controllerKey)));
  disk.Children.push_back(Leaf("unitNumber", std::to_string(unitNumber)));
  disk.Children.push_back(Leaf("capacityInKB", "0"));
  return disk;
}

}  // namespace nuvra::vsphereapi
