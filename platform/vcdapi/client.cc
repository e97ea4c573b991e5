#include "platform/vcdapi/client.h"

#include <pugixml.hpp>

#include "base/format.h"
#include "platform/http/url.h"
#include "platform/xml/xml.h"

namespace nuvra::vcdapi {
namespace {

// An answer larger than this is refused instead of kept in memory.
constexpr size_t kMaxBody = 64u << 20;

Error ApiError(const http::Response& r) {
  ErrorKind kind = ErrorKind::kOther;
  if (r.status_code == 404) kind = ErrorKind::kNotExist;
  if (r.status_code == 401 || r.status_code == 403) kind = ErrorKind::kPermission;
  if (auto doc = xml::Parse(r.body); doc) {
    const pugi::xml_node e = doc->document_element();
    if (xml::LocalName(e.name()) == "Error") {
      std::string major = xml::Attr(e, "majorErrorCode");
      if (major.empty()) major = std::to_string(r.status_code);
      return Error(Sprintf("API Error: %s: %s", major, xml::Attr(e, "message")), kind);
    }
  }
  return Error(Sprintf("API Error: %s", r.status), kind);
}

Result<pugi::xml_document> ParseBody(const http::Response& r) {
  auto doc = xml::Parse(r.body);
  if (!doc) return std::unexpected(Error::Wrap(doc.error(), "cannot decode the API answer"));
  return doc;
}

}  // namespace

Error NotFound() { return Error("[ENF] entity not found", ErrorKind::kNotExist); }

Client::Client(ClientOptions options) : options_(std::move(options)) {
  endpoint_ = options_.Endpoint;
  while (endpoint_.ends_with("/")) endpoint_.pop_back();
  http_ = options_.Http;
  if (!http_) {
    http::ClientOptions o;
    o.tls.insecure_skip_verify = options_.Insecure;
    // The API never redirects; a redirect must not carry the session
    // header to another host.
    o.follow_redirects = false;
    http_ = http::NewClient(o);
  }
}

Result<http::Response> Client::send(http::Request request) {
  // The login's password and the session token are credentials: as for
  // vSphere, plain http carries them to a loopback host only.
  if (request.basic_auth || !auth_.name.empty()) {
    if (auto st = http::CheckCredentialsTransport(request.url); !st) {
      return std::unexpected(st.error());
    }
  }
  request.headers.push_back({"Accept", "application/*+xml;version=" + options_.ApiVersion});
  if (!auth_.name.empty()) request.headers.push_back(auth_);
  std::string body;
  request.body_sink = [&body](std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > kMaxBody) {
      return std::unexpected(Errorf("answer larger than %d bytes refused", kMaxBody));
    }
    body.append(chunk);
    return {};
  };
  auto r = http_->Do(request);
  if (!r) return std::unexpected(r.error());
  r->body = std::move(body);
  if (r->status_code < 200 || r->status_code > 299) return std::unexpected(ApiError(*r));
  return r;
}

Status Client::Login(const std::string& user, const std::string& org, const std::string& password) {
  http::Request req;
  req.method = "POST";
  req.url = endpoint_ + "/sessions";
  req.basic_auth = {user + "@" + org, password};
  const http::Header previous = auth_;
  auth_ = {};
  auto r = send(req);
  if (!r) {
    auth_ = previous;
    return std::unexpected(r.error());
  }
  if (auto bearer = r->Get("X-VMWARE-VCLOUD-ACCESS-TOKEN"); bearer && !bearer->empty()) {
    auth_ = {"Authorization", "Bearer " + *bearer};
  } else if (auto token = r->Get("x-vcloud-authorization"); token && !token->empty()) {
    auth_ = {"x-vcloud-authorization", *token};
  } else {
    auth_ = previous;
    return std::unexpected(Error("login answer carries no session token"));
  }
  return {};
}

Status Client::Logout() {
  http::Request req;
  req.method = "DELETE";
  req.url = endpoint_ + "/session";
  auto r = send(req);
  if (!r) return std::unexpected(r.error());
  auth_ = {};
  return {};
}

Result<std::string> Client::Get(const std::string& href) {
  http::Request req;
  req.url = href;
  auto r = send(req);
  if (!r) return std::unexpected(r.error());
  return std::move(r->body);
}

Result<pugi::xml_document> Client::GetXML(const std::string& href) {
  http::Request req;
  req.url = href;
  auto r = send(req);
  if (!r) return std::unexpected(r.error());
  return ParseBody(*r);
}

Result<pugi::xml_document> Client::PostXML(const std::string& href, const std::string& contentType,
                                           const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = href;
  req.headers.push_back({"Content-Type", contentType});
  req.body = body;
  auto r = send(req);
  if (!r) return std::unexpected(r.error());
  return ParseBody(*r);
}

Result<Org> Client::GetOrgByName(const std::string& name) {
  auto list = GetXML(endpoint_ + "/org/");
  if (!list) return std::unexpected(list.error());
  for (const pugi::xml_node& o : xml::Children(list->document_element(), "Org")) {
    if (xml::Attr(o, "name") == name) return GetOrg(xml::Attr(o, "href"));
  }
  return std::unexpected(NotFound());
}

Result<Org> Client::GetOrg(const std::string& href) {
  auto doc = GetXML(href);
  if (!doc) return std::unexpected(doc.error());
  return ReadOrg(doc->document_element());
}

Result<Vdc> Client::GetVdc(const std::string& href) {
  auto doc = GetXML(href);
  if (!doc) return std::unexpected(doc.error());
  return ReadVdc(doc->document_element());
}

Result<Vdc> Client::GetVdcByName(const Org& org, const std::string& name) {
  for (const Link& l : org.Links) {
    if (l.Type == kMimeVdc && l.Name == name) return GetVdc(l.HREF);
  }
  return std::unexpected(NotFound());
}

Result<VApp> Client::GetVApp(const std::string& href) {
  auto doc = GetXML(href);
  if (!doc) return std::unexpected(doc.error());
  return ReadVApp(doc->document_element());
}

Result<VApp> Client::GetVAppByName(const Vdc& vdc, const std::string& name) {
  for (const Reference& e : vdc.ResourceEntities) {
    if (e.Type == kMimeVApp && e.Name == name) return GetVApp(e.HREF);
  }
  return std::unexpected(NotFound());
}

Result<Disk> Client::GetDisk(const std::string& href) {
  auto doc = GetXML(href);
  if (!doc) return std::unexpected(doc.error());
  return ReadDisk(doc->document_element());
}

Result<std::vector<Reference>> Client::GetAttachedVms(const Disk& disk) {
  auto link = FindLink(disk.Links, "down", kMimeVms);
  if (!link) return std::unexpected(Error("disk record has no link to its attached VMs"));
  auto doc = GetXML(link->HREF);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Reference> out;
  for (const pugi::xml_node& r : xml::Children(doc->document_element(), "VmReference")) {
    out.push_back(ReadReference(r));
  }
  return out;
}

Result<Task> Client::diskAction(const Vm& vm, const Disk& disk, const char* action) {
  auto doc = PostXML(vm.HREF + "/disk/action/" + action, kMimeDiskAttachOrDetachParams,
                     DiskAttachOrDetachParams(disk));
  if (!doc) return std::unexpected(doc.error());
  return ReadTask(doc->document_element());
}

Result<Task> Client::AttachDisk(const Vm& vm, const Disk& disk) {
  return diskAction(vm, disk, "attach");
}

Result<Task> Client::DetachDisk(const Vm& vm, const Disk& disk) {
  return diskAction(vm, disk, "detach");
}

Result<Task> Client::GetTask(const std::string& href) {
  auto doc = GetXML(href);
  if (!doc) return std::unexpected(doc.error());
  return ReadTask(doc->document_element());
}

Result<QueryResultRecords> Client::Query(
    const std::vector<std::pair<std::string, std::string>>& params) {
  std::string url = endpoint_ + "/query";
  char sep = '?';
  for (const auto& [k, v] : params) {
    url += sep + http::PercentEncode(k) + "=" + http::PercentEncode(v);
    sep = '&';
  }
  auto doc = GetXML(url);
  if (!doc) return std::unexpected(doc.error());
  return ReadQueryResultRecords(doc->document_element());
}

Result<OrgVdcNetwork> Client::GetOrgVdcNetworkByName(const Vdc& vdc, const std::string& name) {
  for (const Reference& n : vdc.AvailableNetworks) {
    if (n.Name != name) continue;
    auto doc = GetXML(n.HREF);
    if (!doc) return std::unexpected(doc.error());
    return ReadOrgVdcNetwork(doc->document_element());
  }
  return std::unexpected(NotFound());
}

Result<EdgeGateway> Client::GetEdgeGatewayByName(const Vdc& vdc, const std::string& name) {
  auto link = FindLink(vdc.Links, "edgeGateways");
  if (!link) return std::unexpected(NotFound());
  auto doc = GetXML(link->HREF);
  if (!doc) return std::unexpected(doc.error());
  auto records = ReadQueryResultRecords(doc->document_element());
  if (!records) return std::unexpected(records.error());
  for (const QueryRecord& r : records->Records) {
    if (r.Get("name") != name) continue;
    auto gw = GetXML(r.Get("href"));
    if (!gw) return std::unexpected(gw.error());
    return ReadEdgeGateway(gw->document_element());
  }
  return std::unexpected(NotFound());
}

}  // namespace nuvra::vcdapi
