#pragma once

#include <string>

#include "testing/fake-vsphere/fake_vsphere.h"

// The inventory the tests of the vSphere packages start from:
//
//   /DC1                      datacenter
//     vm/node-1               the machine the agent runs in (BIOS UUID kNode1Uuid),
//                             an IDE controller, a paravirtual SCSI controller with
//                             the system disk on unit 0, a network card
//     vm/linux/tpl-ubuntu     a template with tools, two disks and options
//     vm/vmware/tpl           a machine without tools records
//     datastore/ds1           holding disks/etcd.vmdk (kEtcdDiskUuid) and
//                             node-1/node-1.vmdk
//     datastore/ds2
//     host/Cluster1           a cluster, its pool Resources/pool-a
//     host/esx-2              a standalone host reaching ds2, ds1 and the
//                             inaccessible ds-offline; its pool Resources/pool-b
//   /Region/DC2               another datacenter, vm/node-2 (kNode2Uuid)
namespace nuvra::fake_vsphere {

inline constexpr const char* kNode1Uuid = "423f5a6b-1c2d-3e4f-5a6b-7c8d9e0f1a2b";
inline constexpr const char* kNode2Uuid = "423f0000-1111-2222-3333-444455556666";
inline constexpr const char* kEtcdDiskUuid = "60 00 C2 9a 00 0b 11 22-33 44 55 66 77 88 99 aA";
inline constexpr const char* kEtcdDiskWwn = "6000c29a000b112233445566778899aa";

struct Inventory {
  std::string Datacenter;
  std::string VmFolder;
  std::string HostFolder;
  std::string DatastoreFolder;
  std::string Node1;
  std::string Template;
  std::string Ds1;
  std::string Ds2;
  std::string DsOffline;
  std::string Cluster;
  std::string PoolA;
  std::string Standalone;
  std::string PoolB;
  std::string OtherDatacenter;
  std::string Node2;
};

inline Inventory BuildInventory(FakeVSphere& f) {
  Inventory inv;
  inv.Datacenter = f.AddDatacenter(f.RootFolder(), "DC1");
  inv.VmFolder = f.DatacenterFolder(inv.Datacenter, "vm");
  inv.HostFolder = f.DatacenterFolder(inv.Datacenter, "host");
  inv.DatastoreFolder = f.DatacenterFolder(inv.Datacenter, "datastore");

  inv.Ds1 = f.AddDatastore(inv.DatastoreFolder, "ds1");
  inv.Ds2 = f.AddDatastore(inv.DatastoreFolder, "ds2", {"NFS", 2000, 1000, true});
  inv.DsOffline = f.AddDatastore(inv.DatastoreFolder, "ds-offline", {"VMFS", 10, 5, false});
  f.AddFile(inv.Ds1, "disks/etcd.vmdk", kEtcdDiskUuid);
  f.AddFile(inv.Ds1, "node-1/node-1.vmdk", "60 00 C2 90 00 00 00 00-00 00 00 00 00 00 00 01");

  VM node;
  node.Name = "node-1";
  node.Uuid = kNode1Uuid;
  node.Devices = {IdeController(200, 0), ScsiController(1000, 0),
                  Disk(2000, 1000, 0, "[ds1] node-1/node-1.vmdk", 17179869184,
                       "VirtualDiskFlatVer2BackingInfo", "Hard disk 1"),
                  Nic(4000, 100, 7)};
  inv.Node1 = f.AddVM(inv.VmFolder, node);

  VM tpl;
  tpl.Name = "tpl-ubuntu";
  tpl.Uuid = "423f1111-2222-3333-4444-555566667777";
  tpl.NumCpu = 4;
  tpl.MemoryMB = 8192;
  tpl.Devices = {ScsiController(1000, 0),
                 Disk(2000, 1000, 0, "[ds1] tpl/tpl.vmdk", 10737418240,
                      "VirtualDiskFlatVer2BackingInfo", "Hard disk 1"),
                 Disk(2001, 1000, 1, "", 1073741824, "VirtualDiskRawDiskMappingVer1BackingInfo")};
  tpl.ExtraConfig = {{"guestinfo.role", "xsd:string", "master & <worker>"},
                     {"numa.nodeAffinity", "xsd:int", "1"},
                     {"disk.EnableUUID", "xsd:boolean", "true"}};
  tpl.GuestInfo = Guest{"guestToolsTarInstall", "guestToolsCurrent"};
  inv.Template = f.AddVM(f.AddFolder(inv.VmFolder, "linux"), tpl);

  VM bare;
  bare.Name = "tpl";
  bare.Uuid = "423f2222-3333-4444-5555-666677778888";
  bare.HasConfig = false;
  f.AddVM(f.AddFolder(inv.VmFolder, "vmware"), bare);

  inv.Cluster = f.AddComputeResource(inv.HostFolder, "Cluster1", true, {}, {inv.Ds1});
  inv.PoolA =
      f.AddResourcePool(f.RootPool(inv.Cluster), "pool-a", {2000, true, -1}, {0, false, 4096});
  inv.Standalone = f.AddComputeResource(inv.HostFolder, "esx-2", false, {34359738368, 8, 16},
                                        {inv.Ds2, inv.Ds1, inv.DsOffline});
  inv.PoolB = f.AddResourcePool(f.RootPool(inv.Standalone), "pool-b");

  inv.OtherDatacenter = f.AddDatacenter(f.AddFolder(f.RootFolder(), "Region"), "DC2");
  VM other;
  other.Name = "node-2";
  other.Uuid = kNode2Uuid;
  other.Devices = {ScsiController(1000, 0)};
  inv.Node2 = f.AddVM(f.DatacenterFolder(inv.OtherDatacenter, "vm"), other);
  return inv;
}

}  // namespace nuvra::fake_vsphere
