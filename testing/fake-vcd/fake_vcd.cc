/*
 * Answers vCloud Director REST calls in XML from a tree of orgs, vdcs, vApps, VMs, disks and
 * networks that the test sets up. GET, POST and DELETE requests land in route, which takes mu_,
 * records the request and lets serve answer. A client logs in at /api/sessions and sends the token
 * it gets back in a header. Attaching or detaching a disk yields a task, and the disk changes when
 * a read of that task finishes it with success. The test's own methods share this state under mu_.
 */
#include "testing/fake-vcd/fake_vcd.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "base/base64.h"
#include "platform/xml/xml.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_vcd {
namespace {

constexpr const char* kXmlns = "xmlns=\"http://www.vmware.com/vcloud/v1.5\"";
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string E(const std::string& s) { return xml::Escape(s); }

// A percent sign without two hex digits after it is kept as it is, and so is a plus sign: "a%20b%"
// gives "a b%".
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void ErrorDoc(httplib::Response& r, int status, const std::string& minor,
              const std::string& message) {
  r.status = status;
  r.set_content(std::string(kXmlHead) + "<Error " + kXmlns + " minorErrorCode=\"" + E(minor) +
                    "\" message=\"" + E(message) + "\" majorErrorCode=\"" + std::to_string(status) +
                    "\" stackTrace=\"com.vmware.vcloud...\"/>",
                "application/vnd.vmware.vcloud.error+xml;version=32.0");
}

void Xml(httplib::Response& r, const std::string& type, const std::string& body, int status = 200) {
  r.status = status;
  r.set_content(std::string(kXmlHead) + body, type + ";version=32.0");
}

// A given URN wins unchanged, so a test can present an id of another form; with none, kind "disk"
// and id "42" make "urn:vcloud:disk:42".
std::string Urn(const std::string& kind, const std::string& id, const std::string& given) {
  return given.empty() ? "urn:vcloud:" + kind + ":" + id : given;
}

// A query's filter "(name==value)" as name and value.
std::pair<std::string, std::string> Filter(const std::string& f, bool encoded) {
  // httplib has already decoded the query once; encoded means that the value was encoded
  // separately and needs a second pass. "(vdcName==my%20vdc)" then gives "vdcName" and "my vdc".
  // Without "==" both parts are empty, which the caller treats as no filter.
  std::string s = f;
  if (s.starts_with("(") && s.ends_with(")")) s = s.substr(1, s.size() - 2);
  const size_t eq = s.find("==");
  if (eq == std::string::npos) return {};
  std::string value = s.substr(eq + 2);
  return {s.substr(0, eq), encoded ? UrlDecode(value) : value};
}

}  // namespace

FakeVCD::FakeVCD(Credentials credentials, const std::string& certFile, const std::string& keyFile)
    : credentials_(std::move(credentials)) {
  // TLS takes both files; with either one missing the fake speaks plain HTTP, and tls_ keeps the
  // scheme in base() in step.
  if (!certFile.empty() && !keyFile.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Answers go out at once rather than after the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& q, httplib::Response& r) { route(q, r); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  port_ = testutil::ServeOnLoopback(*server_, serving_);
}

FakeVCD::~FakeVCD() {
  server_->stop();
  if (serving_.valid()) serving_.wait();
}

// The links inside answers start with this too, so a client that follows them comes back to this
// server.
std::string FakeVCD::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/api";
}

std::string FakeVCD::URL() const { return base(); }

void FakeVCD::SetOrgs(std::vector<Org> orgs) {
  std::lock_guard lock(mu_);
  orgs_ = std::move(orgs);
}

// The change edits the live tree under mu_, so requests wait until it returns and never see it
// half done; references into the tree must not be kept afterwards.
void FakeVCD::Update(const std::function<void(std::vector<Org>&)>& change) {
  std::lock_guard lock(mu_);
  change(orgs_);
}

std::vector<Org> FakeVCD::Orgs() const {
  std::lock_guard lock(mu_);
  return orgs_;
}

std::optional<Disk> FakeVCD::FindDisk(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Org& o : orgs_) {
    for (const Vdc& v : o.Vdcs) {
      for (const Disk& d : v.Disks) {
        if (d.ID == id) return d;
      }
    }
  }
  return std::nullopt;
}

// Sessions already open stay valid, since the password is compared at login alone; ExpireSessions
// makes clients log in again.
void FakeVCD::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  credentials_.Password = std::move(password);
}

// Calls with an old token get 401 from now on; logouts_ doesn't count sessions dropped this way.
void FakeVCD::ExpireSessions() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

// The script goes to the next attach or detach that is accepted; a refused one leaves it in place,
// and a second call before then replaces it.
void FakeVCD::ScriptNextTask(TaskScript script) {
  std::lock_guard lock(mu_);
  nextTask_ = std::move(script);
}

void FakeVCD::OnTaskDone(
    std::function<void(const std::string& action, const Disk& disk, const Vm& vm)> f) {
  std::lock_guard lock(mu_);
  onTaskDone_ = std::move(f);
}

std::vector<std::string> FakeVCD::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Entries look like "GET /api/disk/42", without the query, and refused requests count as well; a
// pathPrefix of "/api/disk/" therefore also takes in the reads of attachedVms.
int FakeVCD::Count(const std::string& method, const std::string& pathPrefix) const {
  std::lock_guard lock(mu_);
  const std::string prefix = method + " " + pathPrefix;
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const std::string& r) { return r.starts_with(prefix); }));
}

int FakeVCD::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int FakeVCD::Logouts() const {
  std::lock_guard lock(mu_);
  return logouts_;
}

// Each login adds a session and none replaces another, so a client that forgets to log out shows
// here.
int FakeVCD::LiveSessions() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(tokens_.size());
}

void FakeVCD::route(const httplib::Request& q, httplib::Response& r) {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(q.method + " " + q.path);
    serve(q, r);
    // A task read that finished a disk action runs the hook outside the
    // lock: the hook may act on the host and take its time.
    for (auto& [id, t] : tasks_) {
      // Finished tasks stay in tasks_, so this picks those that succeeded and weren't reported
      // yet. The value -1 can serve as the mark because serve no longer looks at Polls once a task
      // has ended. Tasks that ended in error don't reach the hook.
      if (t.Status != "success" || t.Polls < 0 || !onTaskDone_) continue;
      t.Polls = -1;  // reported once
      Disk disk;
      Vm vm;
      for (const Org& o : orgs_) {
        for (const Vdc& v : o.Vdcs) {
          for (const Disk& d : v.Disks) {
            if (d.ID == t.DiskID) disk = d;
          }
          for (const VApp& a : v.VApps) {
            for (const Vm& m : a.Vms) {
              if (m.ID == t.VmID) vm = m;
            }
          }
        }
      }
      // The hook, the disk and the VM are copied into done, so the call below needs nothing that
      // mu_ guards.
      done = [f = onTaskDone_, action = t.Action, disk, vm] { f(action, disk, vm); };
    }
  }
  // The answer is sent after route returns, so the client learns of the success when the hook has
  // already finished.
  if (done) done();
}

// Runs with mu_ held by route, so it uses the members without locking. The branches are tried in
// turn and each ends in a return; their order matters where one path is a prefix of another, as
// with the org list at /api/org/ and a single org below it.
void FakeVCD::serve(const httplib::Request& q, httplib::Response& r) {
  const std::string b = base();
  const std::string& p = q.path;
  // This comes before the login, so even the session request needs something like "version=32.0"
  // in its Accept header; the number itself isn't checked.
  if (q.get_header_value("Accept").find("version=") == std::string::npos) {
    ErrorDoc(r, 406, "NOT_ACCEPTABLE", "The request has no API version in its Accept header");
    return;
  }
  if (q.method == "POST" && p == "/api/sessions") {
    // User "u" in org "o" with password "p" has to send the Base64 of "u@o:p". The whole header is
    // compared, so another scheme fails too.
    const std::string want = "Basic " + Base64Encode(credentials_.User + "@" + credentials_.Org +
                                                     ":" + credentials_.Password);
    if (q.get_header_value("Authorization") != want) {
      ErrorDoc(r, 401, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "Invalid credentials");
      return;
    }
    ++logins_;
    // The counter serial_ numbers tokens and tasks alike: if a login gets token-5, a task created
    // next gets number 6. Stored with the token is the org, which later limits the org list and
    // the queries.
    const std::string token = "token-" + std::to_string(++serial_);
    tokens_[token] = credentials_.Org;
    r.set_header("x-vcloud-authorization", token);
    Xml(r, "application/vnd.vmware.vcloud.session+xml",
        "<Session " + std::string(kXmlns) + " user=\"" + E(credentials_.User) + "\" org=\"" +
            E(credentials_.Org) + "\" href=\"" + b + "/session/\"><Link rel=\"down\" type=\"" +
            "application/vnd.vmware.vcloud.orgList+xml\" href=\"" + b + "/org/\"/></Session>");
    return;
  }
  // The login above is the one call served without a token. A token that was logged out or expired
  // is refused like one never issued.
  const std::string token = q.get_header_value("x-vcloud-authorization");
  if (tokens_.find(token) == tokens_.end()) {
    ErrorDoc(r, 401, "UNAUTHORIZED", "This operation is denied.");
    return;
  }
  if (q.method == "DELETE" && p == "/api/session") {
    tokens_.erase(token);
    ++logouts_;
    r.status = 204;
    return;
  }

  // An id that nothing matches answers 403 rather than 404, so a client can't count on a 404 to
  // learn that a disk is gone; 404 is kept for paths no branch serves.
  auto notFound = [&] {
    ErrorDoc(r, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
  };
  // The finders return pointers into orgs_, good while mu_ is held and the vectors aren't resized,
  // and null for an unknown id. They search the whole tree and take the first match, so ids have
  // to be unique across orgs.
  auto findVdc = [&](const std::string& id) -> Vdc* {
    for (Org& o : orgs_) {
      for (Vdc& v : o.Vdcs) {
        if (v.ID == id) return &v;
      }
    }
    return nullptr;
  };
  auto findVm = [&](const std::string& id) -> Vm* {
    for (Org& o : orgs_) {
      for (Vdc& v : o.Vdcs) {
        for (VApp& a : v.VApps) {
          for (Vm& m : a.Vms) {
            if (m.ID == id) return &m;
          }
        }
      }
    }
    return nullptr;
  };
  auto findDisk = [&](const std::string& id) -> Disk* {
    for (Org& o : orgs_) {
      for (Vdc& v : o.Vdcs) {
        for (Disk& d : v.Disks) {
          if (d.ID == id) return &d;
        }
      }
    }
    return nullptr;
  };
  auto findNetwork = [&](const std::string& id) -> Network* {
    for (Org& o : orgs_) {
      for (Vdc& v : o.Vdcs) {
        for (Network& n : v.Networks) {
          if (n.ID == id) return &n;
        }
      }
    }
    return nullptr;
  };
  auto diskRef = [&](const Disk& d) {
    return "href=\"" + b + "/disk/" + E(d.ID) + "\" id=\"" + E(Urn("disk", d.ID, d.URN)) +
           "\" type=\"application/vnd.vmware.vcloud.disk+xml\" name=\"" + E(d.Name) + "\"";
  };
  auto vmRef = [&](const Vm& m) {
    return "href=\"" + b + "/vApp/vm-" + E(m.ID) + "\" id=\"urn:vcloud:vm:" + E(m.ID) +
           "\" type=\"application/vnd.vmware.vcloud.vm+xml\" name=\"" + E(m.Name) + "\"";
  };
  auto taskDoc = [&](const TaskState& t) {
    std::string doc = "<Task " + std::string(kXmlns) + " href=\"" + b + "/task/" + t.ID +
                      "\" id=\"urn:vcloud:task:" + t.ID + "\" status=\"" + t.Status +
                      "\" operation=\"disk " + t.Action + "\" name=\"task\">";
    if (t.Status == "error") {
      doc += "<Error message=\"" + E(t.Script.ErrorMessage) +
             "\" majorErrorCode=\"500\" minorErrorCode=\"INTERNAL_SERVER_ERROR\"/>";
    }
    return doc + "</Task>";
  };

  if (q.method == "GET" && p == "/api/org/") {
    std::string doc = "<OrgList " + std::string(kXmlns) + " href=\"" + b + "/org/\">";
    for (const Org& o : orgs_) {
      // The lookup can't insert an entry here, as the token was found above.
      if (o.Name != tokens_[token]) continue;
      doc += "<Org type=\"application/vnd.vmware.vcloud.org+xml\" name=\"" + E(o.Name) +
             "\" href=\"" + b + "/org/" + E(o.ID) + "\"/>";
    }
    Xml(r, "application/vnd.vmware.vcloud.orgList+xml", doc + "</OrgList>");
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/org/")) {
    const std::string id = p.substr(9);
    for (const Org& o : orgs_) {
      if (o.ID != id) continue;
      std::string doc = "<Org " + std::string(kXmlns) + " name=\"" + E(o.Name) +
                        "\" id=\"urn:vcloud:org:" + E(o.ID) + "\" href=\"" + b + "/org/" + E(o.ID) +
                        "\" type=\"application/vnd.vmware.vcloud.org+xml\">";
      doc +=
          "<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.catalog+xml\" name=\"c\" "
          "href=\"" +
          b + "/catalog/1\"/>";
      for (const Vdc& v : o.Vdcs) {
        const std::string link =
            "<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.vdc+xml\" "
            "name=\"" +
            E(v.Name) + "\" href=\"" + b + "/vdc/" + E(v.ID) + "\"/>";
        doc += link;
        if (o.DuplicateVdcLinks) doc += link;
      }
      Xml(r, "application/vnd.vmware.vcloud.org+xml", doc + "</Org>");
      return;
    }
    notFound();
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/vdc/")) {
    Vdc* v = findVdc(p.substr(9));
    if (!v) return notFound();
    std::string doc = "<Vdc " + std::string(kXmlns) + " name=\"" + E(v->Name) +
                      "\" id=\"urn:vcloud:vdc:" + E(v->ID) + "\" href=\"" + b + "/vdc/" + E(v->ID) +
                      "\" type=\"application/vnd.vmware.vcloud.vdc+xml\">";
    doc +=
        "<Link rel=\"edgeGateways\" type=\"application/vnd.vmware.vcloud.query.records+xml\" "
        "href=\"" +
        b + "/admin/vdc/" + E(v->ID) + "/edgeGateways\"/>";
    doc += "<AllocationModel>AllocationVApp</AllocationModel>";
    // Each entry makes one ComputeCapacity, and an entry without a value makes one that lacks
    // Memory: the entries 4096 and none give two blocks, of which the first has a Memory limit of
    // 4096 MB.
    for (const auto& limit : v->MemoryLimits) {
      doc +=
          "<ComputeCapacity><Cpu><Units>MHz</Units><Allocated>0</Allocated><Limit>0</Limit>"
          "</Cpu>";
      if (limit) {
        doc += "<Memory><Units>MB</Units><Allocated>0</Allocated><Limit>" + std::to_string(*limit) +
               "</Limit><Used>0</Used></Memory>";
      }
      doc += "</ComputeCapacity>";
    }
    doc += "<ResourceEntities>";
    for (const Disk& d : v->Disks) doc += "<ResourceEntity " + diskRef(d) + "/>";
    for (const VApp& a : v->VApps) {
      doc += "<ResourceEntity href=\"" + b + "/vApp/vapp-" + E(a.ID) +
             "\" type=\"application/vnd.vmware.vcloud.vApp+xml\" name=\"" + E(a.Name) + "\"/>";
    }
    doc += "</ResourceEntities><AvailableNetworks>";
    for (const Network& n : v->Networks) {
      doc += "<Network href=\"" + b + "/network/" + E(n.ID) +
             "\" type=\"application/vnd.vmware.vcloud.network+xml\" name=\"" + E(n.Name) + "\"/>";
    }
    Xml(r, "application/vnd.vmware.vcloud.vdc+xml", doc + "</AvailableNetworks></Vdc>");
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/admin/vdc/") && p.ends_with("/edgeGateways")) {
    // The prefix "/api/admin/vdc/" has 15 characters and the suffix "/edgeGateways" 13, which
    // leaves the id between them: 2 of the 30 characters in "/api/admin/vdc/v1/edgeGateways".
    Vdc* v = findVdc(p.substr(15, p.size() - 15 - 13));
    if (!v) return notFound();
    std::string doc = "<QueryResultRecords " + std::string(kXmlns) +
                      " name=\"edgeGateway\" total=\"" + std::to_string(v->Gateways.size()) +
                      "\" page=\"1\" pageSize=\"25\">";
    for (const EdgeGateway& g : v->Gateways) {
      doc += "<EdgeGatewayRecord name=\"" + E(g.Name) + "\" href=\"" + b + "/admin/edgeGateway/" +
             E(g.ID) + "\"/>";
    }
    Xml(r, "application/vnd.vmware.vcloud.query.records+xml", doc + "</QueryResultRecords>");
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/admin/edgeGateway/")) {
    const std::string id = p.substr(23);
    for (Org& o : orgs_) {
      for (Vdc& v : o.Vdcs) {
        for (const EdgeGateway& g : v.Gateways) {
          if (g.ID != id) continue;
          std::string doc = "<EdgeGateway " + std::string(kXmlns) + " name=\"" + E(g.Name) +
                            "\" id=\"urn:vcloud:gateway:" + E(g.ID) + "\" href=\"" + b +
                            "/admin/edgeGateway/" + E(g.ID) + "\">";
          // Besides the full document, three shapes can come out: no Configuration at all, a
          // Configuration without GatewayInterfaces when Interfaces holds no value, and an empty
          // GatewayInterfaces when it holds an empty list.
          if (!g.WithoutConfiguration) {
            doc += "<Configuration><GatewayBackingConfig>compact</GatewayBackingConfig>";
            if (g.Interfaces) {
              doc += "<GatewayInterfaces>";
              for (const GatewayInterface& i : *g.Interfaces) {
                doc += "<GatewayInterface><Name>" + E(i.Name) + "</Name><DisplayName>" + E(i.Name) +
                       "</DisplayName><Network href=\"" + b +
                       "/admin/network/x\"/><InterfaceType>" + E(i.Type) + "</InterfaceType>";
                for (const SubnetParticipation& s : i.Subnets) {
                  doc += "<SubnetParticipation><Gateway>" + E(s.Gateway) + "</Gateway><Netmask>" +
                         E(s.Netmask) + "</Netmask><IpAddress>" + E(s.IpAddress) +
                         "</IpAddress><UseForDefaultRoute>" +
                         (s.UseForDefaultRoute ? "true" : "false") +
                         "</UseForDefaultRoute></SubnetParticipation>";
                }
                doc += std::string("<UseForDefaultRoute>") +
                       (i.UseForDefaultRoute ? "true" : "false") +
                       "</UseForDefaultRoute></GatewayInterface>";
              }
              doc += "</GatewayInterfaces>";
            }
            doc += "</Configuration>";
          }
          Xml(r, "application/vnd.vmware.admin.edgeGateway+xml", doc + "</EdgeGateway>");
          return;
        }
      }
    }
    notFound();
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/vApp/vapp-")) {
    const std::string id = p.substr(15);
    for (Org& o : orgs_) {
      for (Vdc& v : o.Vdcs) {
        for (const VApp& a : v.VApps) {
          if (a.ID != id) continue;
          std::string doc = "<VApp " + std::string(kXmlns) + " name=\"" + E(a.Name) +
                            "\" id=\"urn:vcloud:vapp:" + E(a.ID) + "\" href=\"" + b +
                            "/vApp/vapp-" + E(a.ID) + "\"><Children>";
          for (const Vm& m : a.Vms) doc += "<Vm " + vmRef(m) + "/>";
          Xml(r, "application/vnd.vmware.vcloud.vApp+xml", doc + "</Children></VApp>");
          return;
        }
      }
    }
    notFound();
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/disk/")) {
    std::string id = p.substr(10);
    const bool attachedVms = id.ends_with("/attachedVms");
    // The suffix has 12 characters: "42/attachedVms" is cut to "42" before the lookup, so both
    // forms of the path share the answer for an unknown disk.
    if (attachedVms) id.resize(id.size() - 12);
    Disk* d = findDisk(id);
    if (!d) return notFound();
    if (attachedVms) {
      std::string doc = "<Vms " + std::string(kXmlns) + " href=\"" + b + "/disk/" + E(id) +
                        "/attachedVms\" type=\"application/vnd.vmware.vcloud.vms+xml\">";
      // A disk attached to nothing, or to a VM id that the tree doesn't hold, gives an empty list,
      // not an error.
      if (const Vm* m = d->AttachedTo.empty() ? nullptr : findVm(d->AttachedTo)) {
        doc += "<VmReference " + vmRef(*m) + "/>";
      }
      Xml(r, "application/vnd.vmware.vcloud.vms+xml", doc + "</Vms>");
      return;
    }
    std::string doc = "<Disk " + std::string(kXmlns) + " " + diskRef(*d) +
                      " status=\"1\" sizeMb=\"" + std::to_string(d->SizeMb) +
                      "\" busType=\"6\" busSubType=\"VirtualSCSI\">";
    // The flag hides just the link; the attachedVms path still answers for such a disk.
    if (!d->WithoutAttachedVmsLink) {
      doc += "<Link rel=\"down\" type=\"application/vnd.vmware.vcloud.vms+xml\" href=\"" + b +
             "/disk/" + E(d->ID) + "/attachedVms\"/>";
    }
    Xml(r, "application/vnd.vmware.vcloud.disk+xml", doc + "<Description/></Disk>");
    return;
  }
  // An attach or detach is checked against the disk's present state and, if accepted, answered
  // with 202 and a new task; the disk itself stays as it is until a read of the task finishes it.
  if (q.method == "POST" && p.starts_with("/api/vApp/vm-") &&
      (p.ends_with("/disk/action/attach") || p.ends_with("/disk/action/detach"))) {
    const bool attach = p.ends_with("attach") && !p.ends_with("detach");
    // In "/api/vApp/vm-42/disk/action/attach" the next slash is at index 15, so the two characters
    // from 13 on give "42".
    const std::string vmID = p.substr(13, p.find('/', 13) - 13);
    Vm* vm = findVm(vmID);
    if (!vm) return notFound();
    if (q.get_header_value("Content-Type")
            .find("application/vnd.vmware.vcloud.diskAttachOrDetachParams+xml") != 0) {
      ErrorDoc(r, 415, "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type");
      return;
    }
    auto params = xml::Parse(q.body);
    // The node is a handle into the document that params holds, so params has to live until href
    // is read.
    const pugi::xml_node ref =
        params ? xml::Child(params->document_element(), "Disk") : pugi::xml_node();
    const std::string href = xml::Attr(ref, "href");
    const std::string prefix = b + "/disk/";
    // The href must be one of this server's own links, scheme and port included; what follows the
    // prefix is the disk's id.
    Disk* d = href.starts_with(prefix) ? findDisk(href.substr(prefix.size())) : nullptr;
    if (!d) {
      ErrorDoc(r, 400, "BAD_REQUEST", "The disk reference is not valid");
      return;
    }
    if (attach && !d->AttachedTo.empty()) {
      ErrorDoc(r, 400, "BAD_REQUEST",
               "The independent disk " + d->Name + " is already attached to a VM.");
      return;
    }
    // A detach has to name the VM that holds the disk; for a disk attached nowhere AttachedTo is
    // empty, and the same error follows.
    if (!attach && d->AttachedTo != vmID) {
      ErrorDoc(r, 400, "BAD_REQUEST",
               "The independent disk " + d->Name + " is not attached to VM " + vm->Name + ".");
      return;
    }
    TaskState t;
    char id[40];
    std::snprintf(id, sizeof id, "7a5c0000-0000-4000-8000-%012d", ++serial_);
    t.ID = id;
    t.Action = attach ? "attach" : "detach";
    t.DiskID = d->ID;
    t.VmID = vmID;
    t.Script = nextTask_.value_or(TaskScript{});
    nextTask_.reset();
    Xml(r, "application/vnd.vmware.vcloud.task+xml", taskDoc(t), 202);
    tasks_[t.ID] = t;
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/task/")) {
    auto it = tasks_.find(p.substr(10));
    if (it == tasks_.end()) return notFound();
    TaskState& t = it->second;
    if (t.Status == "queued" || t.Status == "running") {
      // A task moves on when it is read, not with time. With RunningPolls 2 and Polls at 0, two
      // reads answer "running" and the third takes the script's final status; with RunningPolls 0
      // the first read already ends it, and a negative value keeps it running for good. A finished
      // task skips this step and answers the same on later reads.
      if (t.Script.RunningPolls >= 0 && t.Polls >= t.Script.RunningPolls) {
        t.Status = t.Script.Status;
        if (t.Status == "success") {
          // The test may have removed the disk since the task was created, hence the null check; a
          // task that ends in error leaves the disk as it was.
          if (Disk* d = findDisk(t.DiskID)) d->AttachedTo = t.Action == "attach" ? t.VmID : "";
        }
      } else {
        t.Status = "running";
        ++t.Polls;
      }
    }
    Xml(r, "application/vnd.vmware.vcloud.task+xml", taskDoc(t));
    return;
  }
  if (q.method == "GET" && p == "/api/query") {
    const std::string type = q.get_param_value("type");
    const auto [fname, fvalue] =
        Filter(q.get_param_value("filter"), q.get_param_value("filterEncoded") == "true");
    if (q.get_param_value("format") != "records") {
      ErrorDoc(r, 400, "BAD_REQUEST", "Only the records format is served here");
      return;
    }
    std::vector<std::pair<std::string, std::string>> rows;  // sort name, element
    for (const Org& o : orgs_) {
      if (o.Name != tokens_[token]) continue;
      if (type == "vAppTemplate") {
        // Templates belong to the org and not to a vdc, so the filter isn't applied to them.
        for (const VAppTemplate& t : o.Templates) {
          rows.emplace_back(t.Name, "<VAppTemplateRecord name=\"" + E(t.Name) +
                                        "\" catalogName=\"" + E(t.Catalog) + "\" numberOfVMs=\"" +
                                        std::to_string(t.VMs) + "\" numberOfCpus=\"" +
                                        std::to_string(t.Cpus) + "\" memoryAllocationMB=\"" +
                                        std::to_string(t.MemoryMB) + "\" href=\"" + b +
                                        "/vAppTemplate/vappTemplate-" + E(t.ID) + "\"/>");
        }
        continue;
      }
      for (const Vdc& v : o.Vdcs) {
        // Edge gateways call the field orgVdcName, networks and storage profiles vdcName. A filter
        // on a different field matches no vdc and so yields no records; without a filter the org's
        // vdcs all count.
        const std::string want = type == "edgeGateway" ? "orgVdcName" : "vdcName";
        if (!fname.empty() && (fname != want || fvalue != v.Name)) continue;
        if (type == "orgVdcNetwork") {
          for (const Network& n : v.Networks) {
            rows.emplace_back(
                n.Name, "<OrgVdcNetworkRecord name=\"" + E(n.Name) + "\" linkType=\"" +
                            std::to_string(n.LinkType) + "\" connectedTo=\"" + E(n.ConnectedTo) +
                            "\" defaultGateway=\"" + E(n.Gateway) + "\" netmask=\"" + E(n.Netmask) +
                            "\" dns1=\"" + E(n.Dns1) + "\" dns2=\"" + E(n.Dns2) + "\" vdcName=\"" +
                            E(v.Name) + "\" href=\"" + b + "/admin/network/" + E(n.ID) + "\"/>");
          }
        } else if (type == "edgeGateway") {
          for (const EdgeGateway& g : v.Gateways) {
            rows.emplace_back(g.Name, "<EdgeGatewayRecord name=\"" + E(g.Name) +
                                          "\" orgVdcName=\"" + E(v.Name) + "\" href=\"" + b +
                                          "/admin/edgeGateway/" + E(g.ID) + "\"/>");
          }
        } else if (type == "orgVdcStorageProfile") {
          for (const StorageProfile& s : v.Profiles) {
            rows.emplace_back(s.Name, "<OrgVdcStorageProfileRecord name=\"" + E(s.Name) +
                                          "\" vdcName=\"" + E(v.Name) + "\" href=\"" + b +
                                          "/vdcStorageProfile/" + E(s.ID) + "\"/>");
          }
        } else {
          ErrorDoc(r, 400, "BAD_REQUEST", "Unknown query type " + type);
          return;
        }
      }
    }
    // Without sortAsc=name the rows keep the order of the tree, and the stable sort keeps that
    // order among equal names.
    if (q.get_param_value("sortAsc") == "name") {
      std::stable_sort(rows.begin(), rows.end(),
                       [](const auto& a, const auto& c) { return a.first < c.first; });
    }
    // A missing, unreadable, zero or negative number becomes 1, so leaving out pageSize gives one
    // record per page.
    const size_t pageSize = std::max(1, std::atoi(q.get_param_value("pageSize").c_str()));
    const size_t page = std::max(1, std::atoi(q.get_param_value("page").c_str()));
    // Clipping both ends to the row count makes a page past the end empty. With 5 rows, pageSize 2
    // and page 3, from is 4 and to is 5: one record, a link back to page 2 and none to a next
    // page.
    const size_t from = std::min(rows.size(), (page - 1) * pageSize);
    const size_t to = std::min(rows.size(), from + pageSize);
    std::string doc = "<QueryResultRecords " + std::string(kXmlns) + " name=\"" + E(type) +
                      "\" total=\"" + std::to_string(rows.size()) + "\" page=\"" +
                      std::to_string(page) + "\" pageSize=\"" + std::to_string(pageSize) + "\">";
    if (to < rows.size()) {
      doc +=
          "<Link rel=\"nextPage\" type=\"application/vnd.vmware.vcloud.query.records+xml\" "
          "href=\"" +
          b + "/query?type=" + E(type) + "&amp;page=" + std::to_string(page + 1) + "\"/>";
    }
    if (page > 1) {
      doc +=
          "<Link rel=\"previousPage\" type=\"application/vnd.vmware.vcloud.query.records+xml\" "
          "href=\"" +
          b + "/query?page=" + std::to_string(page - 1) + "\"/>";
    }
    for (size_t i = from; i < to; ++i) doc += rows[i].second;
    Xml(r, "application/vnd.vmware.vcloud.query.records+xml", doc + "</QueryResultRecords>");
    return;
  }
  if (q.method == "GET" && p.starts_with("/api/network/")) {
    std::string id = p.substr(13);
    const bool allocated = id.ends_with("/allocatedAddresses");
    if (allocated) id.resize(id.size() - 19);
    Network* n = findNetwork(id);
    if (!n) return notFound();
    if (allocated) {
      std::string doc = "<AllocatedIpAddresses " + std::string(kXmlns) + " href=\"" + b +
                        "/network/" + E(id) + "/allocatedAddresses\">";
      // An entry may hold several addresses: each becomes an inner IpAddress inside one outer
      // element of the same name, so a reader has to tell the two levels apart.
      for (const auto& entry : n->Allocated) {
        doc += "<IpAddress allocationType=\"vsmAllocated\" isDeployed=\"true\">";
        for (const std::string& a : entry) doc += "<IpAddress>" + E(a) + "</IpAddress>";
        doc += "</IpAddress>";
      }
      Xml(r, "application/vnd.vmware.vcloud.allocatedNetworkAddress+xml",
          doc + "</AllocatedIpAddresses>");
      return;
    }
    std::string doc = "<OrgVdcNetwork " + std::string(kXmlns) + " name=\"" + E(n->Name) +
                      "\" id=\"" + E(Urn("network", n->ID, n->URN)) + "\" href=\"" + b +
                      "/network/" + E(n->ID) + "\"><Configuration>";
    // A network without scopes has no IpScopes element at all, while a scope without ranges keeps
    // an empty IpRanges. Each scope repeats the network's one gateway and netmask.
    if (!n->Scopes.empty()) {
      doc += "<IpScopes>";
      for (const auto& scope : n->Scopes) {
        doc += "<IpScope><IsInherited>false</IsInherited><Gateway>" + E(n->Gateway) +
               "</Gateway><Netmask>" + E(n->Netmask) + "</Netmask><IpRanges>";
        for (const IpRange& range : scope) {
          doc += "<IpRange><StartAddress>" + E(range.Start) + "</StartAddress><EndAddress>" +
                 E(range.End) + "</EndAddress></IpRange>";
        }
        doc += "</IpRanges></IpScope>";
      }
      doc += "</IpScopes>";
    }
    // LinkType 0 is "bridged" and 1 "natRouted"; other values count as "isolated". The network
    // query above reports the same field as a bare number.
    const char* fence = n->LinkType == 0 ? "bridged" : n->LinkType == 1 ? "natRouted" : "isolated";
    Xml(r, "application/vnd.vmware.vcloud.orgVdcNetwork+xml",
        doc + "<FenceMode>" + fence + "</FenceMode></Configuration></OrgVdcNetwork>");
    return;
  }
  // Known paths with a method that no branch takes end here as well, such as DELETE on a disk.
  ErrorDoc(r, 404, "RESOURCE_NOT_FOUND", "No resource at " + p);
}

}  // namespace nuvra::fake_vcd
