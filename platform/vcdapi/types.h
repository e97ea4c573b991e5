#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pugi {
class xml_node;
}

// The records of the VMware Cloud Director API that the agent reads, with
// only the fields it reads, decoded from the API's XML forms (namespace
// prefixes play no part).
namespace nuvra::vcdapi {

inline constexpr const char* kMimeOrgList = "application/vnd.vmware.vcloud.orgList+xml";
inline constexpr const char* kMimeOrg = "application/vnd.vmware.vcloud.org+xml";
inline constexpr const char* kMimeVdc = "application/vnd.vmware.vcloud.vdc+xml";
inline constexpr const char* kMimeVApp = "application/vnd.vmware.vcloud.vApp+xml";
inline constexpr const char* kMimeVm = "application/vnd.vmware.vcloud.vm+xml";
inline constexpr const char* kMimeDisk = "application/vnd.vmware.vcloud.disk+xml";
inline constexpr const char* kMimeVms = "application/vnd.vmware.vcloud.vms+xml";
inline constexpr const char* kMimeTask = "application/vnd.vmware.vcloud.task+xml";
inline constexpr const char* kMimeDiskAttachOrDetachParams =
    "application/vnd.vmware.vcloud.diskAttachOrDetachParams+xml";
inline constexpr const char* kMimeQueryRecords = "application/vnd.vmware.vcloud.query.records+xml";
inline constexpr const char* kMimeEdgeGateway = "application/vnd.vmware.admin.edgeGateway+xml";
inline constexpr const char* kMimeOrgVdcNetwork = "application/vnd.vmware.vcloud.orgVdcNetwork+xml";

struct Link {
  std::string Rel;
  std::string Type;
  std::string Name;
  std::string HREF;
};

struct Reference {
  std::string HREF;
  std::string ID;
  std::string Type;
  std::string Name;
};

struct Org {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::vector<Link> Links;
};

struct CapacityWithUsage {
  std::string Units;
  int64_t Allocated = 0;
  int64_t Limit = 0;
  int64_t Used = 0;
};

struct ComputeCapacityType {
  std::optional<CapacityWithUsage> Cpu;
  std::optional<CapacityWithUsage> Memory;
};

struct Vdc {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::vector<Link> Links;
  std::vector<Reference> ResourceEntities;
  std::vector<Reference> AvailableNetworks;
  std::vector<ComputeCapacityType> ComputeCapacity;
};

struct Vm {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::string Type;
};

struct VApp {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::vector<Vm> Children;
};

// An independent disk.
struct Disk {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::string Type;
  int64_t SizeMb = 0;  // newer servers
  int64_t Size = 0;    // bytes, older servers
  std::vector<Link> Links;
  // The size in bytes; 0 when the record gives none.
  int64_t Bytes() const;
};

struct Task {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::string Status;  // queued, preRunning, running, success, error, aborted
  std::string Operation;
  std::string ErrorMessage;  // the task's Error element, when it failed
};

// One record of a typed query in records format: its element's local name
// and its attributes.
struct QueryRecord {
  std::string Kind;
  std::map<std::string, std::string> Attributes;
  // The attribute's value; empty when absent.
  std::string Get(const std::string& name) const;
};

struct QueryResultRecords {
  std::string Name;
  int64_t Total = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::vector<Link> Links;
  std::vector<QueryRecord> Records;
};

struct IpRange {
  std::string StartAddress;
  std::string EndAddress;
};

struct IpScope {
  std::string Gateway;
  std::string Netmask;
  std::string Dns1;
  std::string Dns2;
  std::vector<IpRange> IpRanges;
};

struct OrgVdcNetwork {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::string FenceMode;
  std::vector<IpScope> IpScopes;
};

struct SubnetParticipation {
  std::string Gateway;
  std::string Netmask;
  std::string IpAddress;
  bool UseForDefaultRoute = false;
};

struct GatewayInterface {
  std::string Name;
  std::string DisplayName;
  std::string InterfaceType;  // "uplink", "internal"
  bool UseForDefaultRoute = false;
  std::vector<SubnetParticipation> Subnets;
};

struct GatewayConfiguration {
  // Absent when the configuration has no GatewayInterfaces element.
  std::optional<std::vector<GatewayInterface>> GatewayInterfaces;
};

struct EdgeGateway {
  std::string HREF;
  std::string ID;
  std::string Name;
  std::optional<GatewayConfiguration> Configuration;
};

// Decoding of the documents above from their root element. Numbers and
// truth values are checked: text of another type fails the decoding,
// naming the field.
Link ReadLink(const pugi::xml_node& n);
std::vector<Link> ReadLinks(const pugi::xml_node& n);
Reference ReadReference(const pugi::xml_node& n);
Org ReadOrg(const pugi::xml_node& n);
[[nodiscard]] Result<Vdc> ReadVdc(const pugi::xml_node& n);
Vm ReadVm(const pugi::xml_node& n);
VApp ReadVApp(const pugi::xml_node& n);
[[nodiscard]] Result<Disk> ReadDisk(const pugi::xml_node& n);
Task ReadTask(const pugi::xml_node& n);
[[nodiscard]] Result<QueryResultRecords> ReadQueryResultRecords(const pugi::xml_node& n);
OrgVdcNetwork ReadOrgVdcNetwork(const pugi::xml_node& n);
[[nodiscard]] Result<EdgeGateway> ReadEdgeGateway(const pugi::xml_node& n);

// The first link of that rel (and type, when given); none when absent.
std::optional<Link> FindLink(const std::vector<Link>& links, const std::string& rel,
                             const std::string& type = "");

// The "DiskAttachOrDetachParams" document with only the disk reference, so
// that the server chooses the bus and the unit.
std::string DiskAttachOrDetachParams(const Disk& disk);

}  // namespace nuvra::vcdapi
