#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/value.h"
#include "platform/vcdapi/client.h"
#include "platform/vcdapi/types.h"

namespace nuvra::udev {
class Monitor;
}

// What a node needs of VMware Cloud Director: a session as a user of one
// organisation, one VDC, the VM the agent runs on, and the independent disk
// that holds a master's etcd data, attached with a stable device link
// /dev/disk/by-id/vcd-<disk UUID> and a udev rule that recreates it; plus
// read-only inventory views of the organisation and the VDC.
namespace nuvra::vcd {

// The host side of a disk attach and the waits. Tests point the paths into
// a temporary root and replace the monitor and the clock.
struct Options {
  std::string DevDir = "/dev";
  std::string UdevRulesDir = "/etc/udev/rules.d";
  std::string SysDir = "/sys";  // where a new device's size is read
  // Empty: the kernel's device events.
  std::function<Result<std::unique_ptr<udev::Monitor>>()> NewMonitor;
  Duration TaskPoll{3 * Duration::kSecond};
  // A task that has not ended by then fails the wait; the attach or detach
  // may still complete in vCD, which the next run finds.
  Duration TaskBound{30 * Duration::kMinute};
  Duration DeviceWait{300 * Duration::kSecond};
  const Clock* clock = nullptr;         // null: the system's
  std::function<void(Duration)> Sleep;  // empty: the real one
};

class VdcClient;

// A VDC's name list entry, one per distinct HREF, in the order appended.
class uniqueArray {
 public:
  void appendUniqueValueByHREF(const std::string& href, const std::string& value);
  const std::vector<std::string>& strings() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::set<std::string, std::less<>> unique_;
};

struct VAppTemplate {
  std::string CatalogName;
  std::string TemplateName;
  int64_t NumberOfVMs = 0;
  int64_t NumberOfCpus = 0;
  int64_t MemoryAllocationMB = 0;
};

struct IPRange {
  std::string StartAddress;
  std::string EndAddress;
};

struct OrgNetwork {
  std::string ID;
  std::string Type;  // "direct", "routed", "isolates", "unknown"
  std::string EdgeGateway;
  std::string Name;
  std::string Gateway;
  std::string Netmask;
  std::string DNS1;
  std::string DNS2;
  // Absent when the network has no IP scope.
  std::optional<std::vector<IPRange>> StaticIPRanges;
};

struct EdgeGatewayNetwork {
  std::string Name;
  std::string Netmask;
  bool UseAsDefault = false;
  std::string DefaultIP;
  std::vector<IPRange> IPRanges;

  // Whether ip is the default address or lies in one of the ranges.
  bool HasIP(std::string_view ip) const;
};

struct AllocatedIPAddresses {
  // One entry per IpAddress element of the answer, with the texts of its
  // own IpAddress elements.
  std::vector<std::vector<std::string>> IPAddressesList;
};

// The records with their JSON and YAML keys (write them with json::Write or
// yaml::Write); keys marked to be omitted when empty are left out.
Value ToValue(const VAppTemplate& t);
Value ToValue(const IPRange& r);
Value ToValue(const OrgNetwork& n);
Value ToValue(const EdgeGatewayNetwork& n);

// One login. The API client is shared by every handle made from it; the
// session is logged out when the last holder lets go of it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  std::shared_ptr<vcdapi::Client> vcdClient;
  vcdapi::Org org;
  std::string username;
  std::string password;  // kept for a new login; never logged
  Options options;

  [[nodiscard]] Result<std::unique_ptr<VdcClient>> GetVdcClient(const std::string& vdcName);
  // A session the server has expired is renewed with a new login.
  [[nodiscard]] Status reconnectIfNeeded();

  [[nodiscard]] Result<std::vector<std::string>> GetVdcs();
  [[nodiscard]] Result<std::vector<VAppTemplate>> GetVAppTemplates();
};

[[nodiscard]] Result<std::shared_ptr<Client>> NewClient(const std::string& apiURL, bool insecure,
                                                        const std::string& username,
                                                        const std::string& password,
                                                        const std::string& org);
[[nodiscard]] Result<std::unique_ptr<VdcClient>> NewVdcClient(
    const std::string& apiURL, bool insecure, const std::string& username,
    const std::string& password, const std::string& org, const std::string& vdc);

// One VDC of a login. Used by one thread at a time.
class VdcClient {
 public:
  VdcClient(std::shared_ptr<Client> client, vcdapi::Vdc vdc)
      : client(std::move(client)), vdc(std::move(vdc)) {}

  std::shared_ptr<Client> client;
  vcdapi::Vdc vdc;

  [[nodiscard]] Result<vcdapi::Disk> GetDisk(const std::string& diskName);
  // True only when the disk is attached to this VM.
  [[nodiscard]] Result<bool> IsDiskAttached(const vcdapi::Vm& vm, const vcdapi::Disk& disk);
  // Attaches the disk, waits for the kernel to announce a disk of its size,
  // and links it at GetDiskSymlink with a udev rule that keeps the link.
  [[nodiscard]] Status AttachDisk(const vcdapi::Vm& vm, const vcdapi::Disk& disk);
  // Detaches the disk and removes its link and udev rule.
  [[nodiscard]] Status DetachDisk(const vcdapi::Vm& vm, const vcdapi::Disk& disk);
  // <DevDir>/disk/by-id/vcd-<disk UUID>; refused when the disk's id does
  // not end in a UUID, so that no server text shapes a host path.
  [[nodiscard]] Result<std::string> GetDiskSymlink(const vcdapi::Disk& disk) const;
  // <UdevRulesDir>/90-idisk-vcd-<disk UUID>.rules, refused likewise.
  [[nodiscard]] Result<std::string> GetUdevRulesFile(const vcdapi::Disk& disk) const;
  // The OVF environment's "vCloud_computerName" and "vCloud_ip_0"; empty
  // when absent. No vCD session is used.
  [[nodiscard]] Result<std::string> GetVirtualMachineName();
  [[nodiscard]] Result<std::string> GetVirtualMachinePrimaryIP();
  // The VM the agent runs on: by the DMI UUID, else by the OVF computer
  // name, else by the host name.
  [[nodiscard]] Result<vcdapi::Vm> GetCurrentVirtualMachine(const std::string& vAppName);

  [[nodiscard]] Result<std::vector<OrgNetwork>> GetOrgNetworks();
  [[nodiscard]] Result<OrgNetwork> GetOrgNetworkByName(const std::string& name);
  [[nodiscard]] Result<std::vector<std::string>> GetOrgNetworkAllocatedAddresses(
      const std::string& networkID);
  [[nodiscard]] Result<std::vector<std::string>> GetEdgeGateways();
  [[nodiscard]] Result<std::vector<EdgeGatewayNetwork>> GetEdgeGatewayUplinkNetworks(
      const std::string& gatewayName);
  [[nodiscard]] Result<std::vector<std::string>> GetVdcStorageProfiles();
  [[nodiscard]] Result<std::vector<std::string>> GetVdcRAMSizes();
  [[nodiscard]] Result<vcdapi::Vm> GetVirtualMachine(const std::string& vAppName,
                                                     const std::string& vmName);

  [[nodiscard]] Result<std::vector<OrgNetwork>> loadOrgNetworks(
      const std::function<bool(const vcdapi::QueryRecord&)>& filter);
  [[nodiscard]] Status loadNetworksStaticIPRanges(std::vector<OrgNetwork>& networks);

 private:
  // The vApp of that name, the VDC re-read first.
  [[nodiscard]] Result<vcdapi::VApp> findVApp(const std::string& vAppName);
  [[nodiscard]] Status waitForTask(vcdapi::Task task);
  [[nodiscard]] Result<std::string> diskID(const vcdapi::Disk& disk) const;
};

// The last part of a colon-separated id; the whole text without a colon.
std::string ExtractID(std::string_view id);
// The UUID of a vCD URN; empty when the text is not one.
std::string GetUUIDFromURN(std::string_view urn);

// Releases an API client: logs its session out, logging a failure.
void disconnect(vcdapi::Client& client);

using PageHandler = std::function<bool(const vcdapi::QueryResultRecords&)>;
// Runs a typed query page by page while the handler answers true and the
// page links a next one.
[[nodiscard]] Status query(vcdapi::Client& client,
                           std::vector<std::pair<std::string, std::string>> params,
                           const PageHandler& handler);
[[nodiscard]] Status queryVdcNetworks(vcdapi::Client& client, const std::string& vdcName,
                                      const PageHandler& handler);
[[nodiscard]] Status queryEdgeGateways(vcdapi::Client& client, const std::string& vdcName,
                                       const PageHandler& handler);
[[nodiscard]] Status queryVdcStorageProfiles(vcdapi::Client& client, const std::string& vdcName,
                                             const PageHandler& handler);
bool byRelNextPage(const vcdapi::Link& link);

}  // namespace nuvra::vcd
