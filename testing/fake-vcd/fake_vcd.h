#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The VMware Cloud Director API of one installation on 127.0.0.1, for
// tests: the documented XML forms of sessions (login with Basic
// authentication, the session token header, logout), organisations, VDCs,
// vApps and VMs, independent disks with their attached-VM lists, the attach
// and detach actions and their tasks, the typed query service in records
// format with pages, organisation VDC networks with their allocated
// addresses, and edge gateways. Every request but the login must carry a
// live session token and ask for an API version; errors come back as the
// API's Error document. Attachments are checked as the server checks them:
// a disk attached to another VM cannot be attached again.
namespace nuvra::fake_vcd {

struct Vm {
  std::string ID{};  // the UUID
  std::string Name{};
};

struct VApp {
  std::string ID{};
  std::string Name{};
  std::vector<Vm> Vms{};
};

struct Disk {
  std::string ID{};  // the UUID
  std::string Name{};
  int64_t SizeMb = 64;
  std::string AttachedTo{};  // the VM's UUID, empty when not attached
  std::string URN{};         // the id attribute; empty: "urn:vcloud:disk:<ID>"
  bool WithoutAttachedVmsLink = false;
};

struct IpRange {
  std::string Start{};
  std::string End{};
};

struct Network {
  std::string ID{};
  std::string Name{};
  int LinkType = 1;  // 0 direct, 1 routed, 2 isolated
  std::string ConnectedTo{};
  std::string Gateway{};
  std::string Netmask{};
  std::string Dns1{};
  std::string Dns2{};
  std::vector<std::vector<IpRange>> Scopes{};  // the IP ranges of each IP scope
  // One entry per IpAddress element of the allocated-addresses answer.
  std::vector<std::vector<std::string>> Allocated{};
  std::string URN{};  // the id attribute; empty: "urn:vcloud:network:<ID>"
};

struct SubnetParticipation {
  std::string Gateway{};
  std::string Netmask{};
  std::string IpAddress{};
  bool UseForDefaultRoute = false;
};

struct GatewayInterface {
  std::string Name{};
  std::string Type = "uplink";
  bool UseForDefaultRoute = false;
  std::vector<SubnetParticipation> Subnets{};
};

struct EdgeGateway {
  std::string ID{};
  std::string Name{};
  bool WithoutConfiguration = false;
  std::optional<std::vector<GatewayInterface>> Interfaces{};  // none: no GatewayInterfaces
};

struct StorageProfile {
  std::string ID{};
  std::string Name{};
};

struct VAppTemplate {
  std::string ID{};
  std::string Catalog{};
  std::string Name{};
  int VMs = 1;
  int Cpus = 2;
  int64_t MemoryMB = 4096;
};

struct Vdc {
  std::string ID{};
  std::string Name{};
  std::vector<VApp> VApps{};
  std::vector<Disk> Disks{};
  std::vector<Network> Networks{};
  std::vector<EdgeGateway> Gateways{};
  std::vector<StorageProfile> Profiles{};
  // One ComputeCapacity element per entry; none: without a Memory part.
  std::vector<std::optional<int64_t>> MemoryLimits{};
};

struct Org {
  std::string ID{};
  std::string Name{};
  std::vector<Vdc> Vdcs{};
  std::vector<VAppTemplate> Templates{};
  bool DuplicateVdcLinks = false;  // every VDC link written twice
};

// How the next disk action's task goes.
struct TaskScript {
  int RunningPolls = 1;  // reads that still say "running"; -1: for ever
  std::string Status = "success";
  std::string ErrorMessage{};
};

struct Credentials {
  std::string User{};
  std::string Org{};
  std::string Password{};
};

class FakeVCD {
 public:
  // TLS when both files are given (PEM; the certificate must name
  // 127.0.0.1), plain HTTP otherwise.
  explicit FakeVCD(Credentials credentials, const std::string& certFile = "",
                   const std::string& keyFile = "");
  ~FakeVCD();
  FakeVCD(const FakeVCD&) = delete;
  FakeVCD& operator=(const FakeVCD&) = delete;

  // "http(s)://127.0.0.1:<port>/api".
  std::string URL() const;

  void SetOrgs(std::vector<Org> orgs);
  // Changes the installation under the fake's lock.
  void Update(const std::function<void(std::vector<Org>&)>& change);
  std::vector<Org> Orgs() const;
  std::optional<Disk> FindDisk(const std::string& id) const;

  void SetPassword(std::string password);
  // Every session token stops working, as when sessions time out.
  void ExpireSessions();
  void ScriptNextTask(TaskScript script);
  // Called on the fake's thread when a disk action's task has succeeded,
  // with "attach" or "detach", the disk and the VM.
  void OnTaskDone(std::function<void(const std::string& action, const Disk& disk, const Vm& vm)> f);

  // Requests as "<METHOD> <path>", in order.
  std::vector<std::string> Requests() const;
  int Count(const std::string& method, const std::string& pathPrefix) const;
  int Logins() const;
  int Logouts() const;
  int LiveSessions() const;

 private:
  struct TaskState {
    std::string ID;
    std::string Action;
    std::string DiskID;
    std::string VmID;
    TaskScript Script;
    int Polls = 0;
    std::string Status = "queued";
  };
  void route(const httplib::Request& q, httplib::Response& r);
  void serve(const httplib::Request& q, httplib::Response& r);
  std::string base() const;

  std::unique_ptr<httplib::Server> server_;
  std::future<bool> serving_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  Credentials credentials_;                    // guarded by mu_
  std::vector<Org> orgs_;                      // guarded by mu_
  std::map<std::string, std::string> tokens_;  // token -> org name; guarded by mu_
  std::map<std::string, TaskState> tasks_;     // guarded by mu_
  std::optional<TaskScript> nextTask_;         // guarded by mu_
  std::vector<std::string> requests_;          // guarded by mu_
  int logins_ = 0;                             // guarded by mu_
  int logouts_ = 0;                            // guarded by mu_
  int serial_ = 0;                             // guarded by mu_
  std::function<void(const std::string&, const Disk&, const Vm&)> onTaskDone_;  // guarded by mu_
};

}  // namespace nuvra::fake_vcd
