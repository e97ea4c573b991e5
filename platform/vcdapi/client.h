#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/vcdapi/types.h"

namespace pugi {
class xml_document;
}

// A thin client of the VMware Cloud Director API (XML, one API version): a
// session as a user of one organisation, reads of the records the agent
// needs, independent disk actions that return tasks, and typed queries.
namespace nuvra::vcdapi {

inline constexpr const char* kApiVersion = "32.0";

// A lookup by name that found nothing; its kind is kNotExist.
Error NotFound();

struct ClientOptions {
  std::string Endpoint{};  // the API URL, "https://vcd.example.com/api"
  bool Insecure = false;   // true: the server's certificate is not verified
  std::string ApiVersion = kApiVersion;
  std::shared_ptr<http::Client> Http = nullptr;  // null: a client of its own
};

// One session with the API. Not safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options);

  // The endpoint as configured, without a trailing "/".
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& ApiVersion() const { return options_.ApiVersion; }

  // Logs in as user of org; a later login replaces the session.
  [[nodiscard]] Status Login(const std::string& user, const std::string& org,
                             const std::string& password);
  // Ends the session on the server.
  [[nodiscard]] Status Logout();

  // A GET of href in the session, the answer's body. A failure answer is
  // the server's error ("API Error: <code>: <message>"); 404 has the kind
  // kNotExist, 401 and 403 kPermission.
  [[nodiscard]] Result<std::string> Get(const std::string& href);
  [[nodiscard]] Result<pugi::xml_document> GetXML(const std::string& href);
  [[nodiscard]] Result<pugi::xml_document> PostXML(const std::string& href,
                                                   const std::string& contentType,
                                                   const std::string& body);

  [[nodiscard]] Result<Org> GetOrgByName(const std::string& name);
  [[nodiscard]] Result<Org> GetOrg(const std::string& href);
  [[nodiscard]] Result<Vdc> GetVdc(const std::string& href);
  // The VDC of the organisation's links with that name.
  [[nodiscard]] Result<Vdc> GetVdcByName(const Org& org, const std::string& name);
  [[nodiscard]] Result<VApp> GetVApp(const std::string& href);
  // The vApp among the VDC's resource entities with that name.
  [[nodiscard]] Result<VApp> GetVAppByName(const Vdc& vdc, const std::string& name);
  [[nodiscard]] Result<Disk> GetDisk(const std::string& href);
  // The VMs the disk is attached to, through the disk's attached-VMs link.
  [[nodiscard]] Result<std::vector<Reference>> GetAttachedVms(const Disk& disk);
  // "disk:attach" and "disk:detach" of a VM: the task that carries them out.
  [[nodiscard]] Result<Task> AttachDisk(const Vm& vm, const Disk& disk);
  [[nodiscard]] Result<Task> DetachDisk(const Vm& vm, const Disk& disk);
  [[nodiscard]] Result<Task> GetTask(const std::string& href);
  // One page of a typed query; params in the order given.
  [[nodiscard]] Result<QueryResultRecords> Query(
      const std::vector<std::pair<std::string, std::string>>& params);
  // The VDC's organisation VDC network of that name (from its available
  // networks).
  [[nodiscard]] Result<OrgVdcNetwork> GetOrgVdcNetworkByName(const Vdc& vdc,
                                                             const std::string& name);
  // The VDC's edge gateway of that name.
  [[nodiscard]] Result<EdgeGateway> GetEdgeGatewayByName(const Vdc& vdc, const std::string& name);

 private:
  [[nodiscard]] Result<http::Response> send(http::Request request);
  [[nodiscard]] Result<Task> diskAction(const Vm& vm, const Disk& disk, const char* action);

  ClientOptions options_;
  std::string endpoint_;
  std::shared_ptr<http::Client> http_;
  http::Header auth_;  // the session's header; empty name before login
};

}  // namespace nuvra::vcdapi
