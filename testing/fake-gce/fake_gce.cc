/*
 * Answers metadata reads on one loopback server, and compute calls and refresh-token grants on a
 * second, from one in-memory state. Tests change that state while the servers run handlers on
 * other threads, so the handlers and the public methods that touch it hold mu_ for their whole
 * body, and the private helpers rely on that. Tokens issued by serveMetadata or serveToken land in
 * tokens_, which serveCompute checks before it does anything else. An attach POST updates the
 * instance and the disk at once and stores an operation, whose later reads count down until it
 * reports DONE. Requests are recorded before they are checked, so refused ones are counted too.
 */
#include "testing/fake-gce/fake_gce.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_gce {
namespace {

using nlohmann::json;

constexpr const char* kSelfLinkBase = "https://www.googleapis.com/compute/v1/";

// Empty pieces are dropped, so leading, trailing and doubled slashes add no segment:
// "/compute//v1/" gives "compute" and "v1".
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  // After a trailing slash at equals size(), where substr is still legal and returns an empty
  // piece.
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string s =
        path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!s.empty()) out.push_back(s);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// The status goes both on the HTTP response and into the body's code field. json::array is spelled
// out because nlohmann/json reads a brace list of key-value pairs as an object.
void ApiError(httplib::Response& res, int status, const std::string& reason,
              const std::string& message) {
  Answer(res, status,
         {{"error",
           {{"code", status},
            {"message", message},
            {"errors",
             json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}});
}

}  // namespace

FakeGCE::FakeGCE() {
  for (Listener* l : {&metadata_, &compute_}) l->server = std::make_unique<httplib::Server>();
  metadata_.server->Get(
      ".*", [this](const httplib::Request& q, httplib::Response& r) { serveMetadata(q, r); });
  auto compute = [this](const httplib::Request& q, httplib::Response& r) { serveCompute(q, r); };
  compute_.server->Get(".*", compute);
  // httplib takes the first route that matches in the order of registration. After the catch-all,
  // this one would not be reached, and a token request would be refused for lack of a bearer
  // token.
  compute_.server->Post(
      "/token", [this](const httplib::Request& q, httplib::Response& r) { serveToken(q, r); });
  compute_.server->Post(".*", compute);
  // Listening starts last, since a request can arrive on another thread as soon as the port is
  // open.
  for (Listener* l : {&metadata_, &compute_}) start(*l);
}

// The state declared after the listeners is destroyed before them, so both servers have to be
// finished before the body ends. The valid() test is there because waiting on a future without a
// state is undefined.
FakeGCE::~FakeGCE() {
  for (Listener* l : {&metadata_, &compute_}) {
    l->server->stop();
    if (l->serving.valid()) l->serving.wait();
  }
}

void FakeGCE::start(Listener& l) { l.port = testutil::ServeOnLoopback(*l.server, l.serving); }

std::string FakeGCE::RootURL() const {
  // Ports are written only during construction, so the URL methods read them without mu_.
  return "http://127.0.0.1:" + std::to_string(metadata_.port) + "/";
}
std::string FakeGCE::MetadataURL() const { return RootURL() + "computeMetadata/v1/"; }
std::string FakeGCE::ComputeURL() const {
  return "http://127.0.0.1:" + std::to_string(compute_.port) + "/compute/v1/";
}

std::string FakeGCE::TokenURL() const {
  return "http://127.0.0.1:" + std::to_string(compute_.port) + "/token";
}

// Needs no bearer token, as this is where a caller gets one. A refusal uses the OAuth form, a bare
// error string, and not the nested object ApiError builds.
void FakeGCE::serveToken(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // Recorded under its own service name, so Count("compute", ...) leaves token requests out.
  record("token", req);
  // httplib puts form body fields into the same params as the query. A missing field reads as an
  // empty string and fails the comparison.
  if (req.get_param_value("grant_type") != "refresh_token" ||
      req.get_param_value("refresh_token") != kRefreshToken) {
    Answer(res, 400, {{"error", "invalid_grant"}});
    return;
  }
  // nextID_ is shared by both kinds of token and the operations, so their numbers have gaps but do
  // not repeat.
  tokens_.push_back("ya29.fake-user-token-" + std::to_string(nextID_++));
  Answer(res, 200,
         {{"access_token", tokens_.back()}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

// Replaces the instance but merges into disks_: a disk not known yet is created, and disks of the
// previous instance keep their users. The loop reads instance_ because the parameter has been
// moved from.
void FakeGCE::SetInstance(Instance instance) {
  std::lock_guard lock(mu_);
  instance_ = std::move(instance);
  for (const AttachedDisk& d : instance_.Disks) {
    Disk& disk = disks_[d.Disk];
    disk.Name = d.Disk;
    // Setting the same instance twice, as after a GetInstance and a small change, must not list it
    // twice as a user.
    if (std::find(disk.Users.begin(), disk.Users.end(), instance_.Name) == disk.Users.end()) {
      disk.Users.push_back(instance_.Name);
    }
  }
}

Instance FakeGCE::GetInstance() const {
  std::lock_guard lock(mu_);
  return instance_;
}

// Replaces the whole entry, users included. Called after SetInstance for a disk the instance
// holds, it drops that user unless disk.Users names it.
void FakeGCE::AddDisk(const Disk& disk) {
  std::lock_guard lock(mu_);
  disks_[disk.Name] = disk;
}

std::optional<Disk> FakeGCE::GetDisk(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = disks_.find(name);
  if (it == disks_.end()) return std::nullopt;
  return it->second;
}

// A path has three states: no entry gives the built-in value, an entry without a value gives 404,
// and an entry with one gives that text. Entries are not erased, so a path once set stays
// overridden.
void FakeGCE::SetMetadataValue(const std::string& path, std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  overrides_[path] = std::move(value);
}

// Each attach copies these values into its own operation, so a change here leaves operations
// already started as they were. With reads at 0 the first read reports DONE.
void FakeGCE::SetOperations(int reads, std::vector<OperationError> errors, int httpStatus) {
  std::lock_guard lock(mu_);
  operationReads_ = reads;
  operationErrors_ = std::move(errors);
  operationStatus_ = httpStatus;
}

void FakeGCE::FailOperationReads(int status) {
  std::lock_guard lock(mu_);
  failOperationReads_ = status;
}

// The key is the method, a space and the suffix, such as "POST /attachDisk", which serveCompute
// splits again at the first space. A second call with the same pair replaces the earlier count.
void FakeGCE::FailNext(const std::string& method, const std::string& suffix, int count, int status,
                       const std::string& reason, const std::string& message) {
  std::lock_guard lock(mu_);
  failures_[method + " " + suffix] = {count, status, reason, message};
}

std::vector<Call> FakeGCE::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Looks at the path without the query. An empty part is found in any path, so it counts all calls
// of the service and method.
int FakeGCE::Count(const std::string& service, const std::string& method,
                   const std::string& part) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) {
    n += c.Service == service && (method.empty() || c.Method == method) &&
         c.Path.find(part) != std::string::npos;
  }
  return n;
}

void FakeGCE::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::vector<std::string> FakeGCE::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// The caller must hold mu_, which is not recursive, so this cannot lock it again.
void FakeGCE::record(const std::string& service, const httplib::Request& req) {
  Call call{service, req.method, req.path, req.target, {}, {}, req.body};
  for (const auto& [k, v] : req.params) call.Query.emplace(k, v);
  // Names are lowered so that tests can look them up in one spelling. A header sent more than once
  // keeps the value visited last, while Query keeps repeated parameters.
  for (const auto& [n, v] : req.headers) call.Headers[AsciiLower(n)] = v;
  calls_.push_back(std::move(call));
}

// Uses the current project and zone, so the caller must hold mu_. An empty name gives the link
// prefix ending in a slash, which the attach code uses to take a disk's name out of its link.
std::string FakeGCE::selfLink(const std::string& kind, const std::string& name) const {
  return std::string(kSelfLinkBase) + "projects/" + instance_.Project + "/zones/" + instance_.Zone +
         "/" + kind + "/" + name;
}

void FakeGCE::serveMetadata(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  record("metadata", req);
  res.set_header("Metadata-Flavor", "Google");
  // The root answers before the header check, so a client can probe for the server without the
  // request header and recognise it by the response header.
  if (req.path == "/") {
    res.set_content("computeMetadata/\n", "application/text");
    return;
  }
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    res.status = 403;
    res.set_content("Missing Metadata-Flavor:Google header.", "text/plain");
    return;
  }
  const std::string prefix = "/computeMetadata/v1/";
  if (!req.path.starts_with(prefix)) {
    res.status = 404;
    return;
  }
  const std::string path = req.path.substr(prefix.size());
  // Overrides come before the built-in values, the token path included. An overridden token is not
  // added to tokens_, so the compute calls refuse it unless it was issued some other way.
  if (auto o = overrides_.find(path); o != overrides_.end()) {
    if (!o->second) {
      res.status = 404;
      res.set_content("Not Found", "text/html");
    } else {
      res.set_content(*o->second, "application/text");
    }
    return;
  }
  if (path == "project/project-id") {
    res.set_content(instance_.Project, "application/text");
  } else if (path == "instance/name") {
    res.set_content(instance_.Name, "application/text");
  } else if (path == "instance/zone") {
    // The zone is a path with the numeric project, as in
    // "projects/123456789012/zones/europe-west1-b", so a client has to take its last part to build
    // compute calls.
    res.set_content("projects/" + instance_.NumericProject + "/zones/" + instance_.Zone,
                    "application/text");
  } else if (path == "instance/network-interfaces/0/ip") {
    res.set_content(instance_.InternalIP, "application/text");
  } else if (path == "instance/service-accounts/default/token") {
    // Each read issues a new token, and earlier ones stay accepted because tokens_ does not
    // shrink.
    tokens_.push_back("ya29.fake-compute-token-" + std::to_string(nextID_++));
    Answer(res, 200,
           {{"access_token", tokens_.back()}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  } else {
    res.status = 404;
    res.set_content("Not Found", "text/html");
  }
}

// The order is authentication, planned failures, route shape, project and zone, then the resource.
// A request is answered by the first of these that rejects it.
void FakeGCE::serveCompute(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  record("compute", req);
  const std::string auth = req.get_header_value("Authorization");
  bool known = false;
  for (const std::string& t : tokens_) known = known || auth == "Bearer " + t;
  if (!known) {
    ApiError(res, 401, auth.empty() ? "required" : "authError",
             "Request had invalid authentication credentials.");
    return;
  }
  // Runs after authentication, so a 401 uses up no planned failure, and before routing, so unknown
  // paths can be made to fail too. When several entries match, the first in key order with a count
  // left answers, and just that one is decremented.
  for (auto& [k, f] : failures_) {
    const size_t sp = k.find(' ');
    if (f.count > 0 && k.substr(0, sp) == req.method && req.path.ends_with(k.substr(sp + 1))) {
      f.count--;
      ApiError(res, f.status, f.reason, f.message);
      return;
    }
  }
  // /compute/v1/projects/<p>/zones/<z>/<kind>/<name>[/attachDisk]
  const std::vector<std::string> seg = Segments(req.path);
  // The size is tested first because seg[7] is read below. A list call such as .../zones/z/disks
  // has seven segments and ends here with 404.
  if (seg.size() < 8 || seg[0] != "compute" || seg[1] != "v1" || seg[2] != "projects" ||
      seg[4] != "zones") {
    ApiError(res, 404, "notFound", "No route for " + req.path);
    return;
  }
  const std::string &project = seg[3], &zone = seg[5], &kind = seg[6], &name = seg[7];
  auto notFound = [&] {
    ApiError(res, 404, "notFound",
             "The resource 'projects/" + project + "/zones/" + zone + "/" + kind + "/" + name +
                 "' was not found");
  };
  if (project != instance_.Project || zone != instance_.Zone) return notFound();

  if (kind == "instances" && seg.size() == 8 && req.method == "GET") {
    if (name != instance_.Name) return notFound();
    json disks = json::array();
    int index = 0;
    for (const AttachedDisk& d : instance_.Disks) {
      // autoDelete is derived from Boot, so a disk attached through attachDisk reports false for
      // both.
      disks.push_back({{"kind", "compute#attachedDisk"},
                       {"type", "PERSISTENT"},
                       {"mode", d.Mode},
                       {"source", selfLink("disks", d.Disk)},
                       {"deviceName", d.DeviceName},
                       {"index", index++},
                       {"boot", d.Boot},
                       {"autoDelete", d.Boot},
                       {"interface", "SCSI"}});
    }
    json labels = json::object();
    for (const auto& [k, v] : instance_.Labels) labels[k] = v;
    // The id is a string because 64-bit integers do not survive JSON readers that use doubles.
    // Here the zone is a full link, unlike the short path of the metadata server.
    json doc = {{"kind", "compute#instance"},
                {"id", "4567890123456789012"},
                {"name", instance_.Name},
                {"zone", std::string(kSelfLinkBase) + "projects/" + project + "/zones/" + zone},
                {"status", "RUNNING"},
                {"machineType", "e2-standard-2"},
                {"disks", disks},
                {"selfLink", selfLink("instances", instance_.Name)},
                {"labelFingerprint", "42WmSpB8rSM="}};
    // An instance without labels has no labels field at all, so clients have to cope with its
    // absence; users of a disk is handled the same way.
    if (!instance_.Labels.empty()) doc["labels"] = labels;
    Answer(res, 200, doc);
    return;
  }
  if (kind == "disks" && seg.size() == 8 && req.method == "GET") {
    auto d = disks_.find(name);
    if (d == disks_.end()) return notFound();
    json users = json::array();
    for (const std::string& u : d->second.Users) users.push_back(selfLink("instances", u));
    json doc = {{"kind", "compute#disk"},
                {"id", "7654321098765432109"},
                {"name", name},
                {"sizeGb", "16"},
                {"zone", std::string(kSelfLinkBase) + "projects/" + project + "/zones/" + zone},
                {"status", "READY"},
                {"selfLink", selfLink("disks", name)},
                {"type", selfLink("diskTypes", "pd-balanced")}};
    if (!users.empty()) doc["users"] = users;
    Answer(res, 200, doc);
    return;
  }
  if (kind == "instances" && seg.size() == 9 && seg[8] == "attachDisk" && req.method == "POST") {
    if (name != instance_.Name) return notFound();
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so source
    // becomes empty.
    const json body = json::parse(req.body, nullptr, false);
    const std::string source = body.is_object() ? body.value("source", "") : "";
    // Only a full link in this project and zone is accepted: ".../disks/data-1" gives "data-1",
    // while a short "projects/..." path leaves diskName empty.
    const std::string diskPrefix = selfLink("disks", "");
    std::string diskName = source.starts_with(diskPrefix) ? source.substr(diskPrefix.size()) : "";
    auto disk = disks_.find(diskName);
    if (disk == disks_.end()) {
      ApiError(res, 404, "notFound", "The resource '" + source + "' was not found");
      return;
    }
    PendingOperation op;
    // The id and the name share one number, so only the second line increments it. With nextID_ at
    // 3 they are 1000000000000000003 and operation-1700000000000-3-attachDisk.
    op.id = std::to_string(1000000000000000000ULL + static_cast<unsigned>(nextID_));
    op.name = "operation-1700000000000-" + std::to_string(nextID_++) + "-attachDisk";
    op.target = selfLink("instances", name);
    op.reads = operationReads_;
    op.errors = operationErrors_;
    op.httpStatus = operationErrors_.empty() ? 0 : operationStatus_;
    const auto& users = disk->second.Users;
    // Errors set by the test win over this check. A missing mode counts as READ_WRITE, and any
    // user blocks such an attach, even the same instance; a READ_ONLY attach skips the check. The
    // POST still answers 200, and the conflict shows once the operation is DONE.
    if (op.errors.empty() && !users.empty() && body.value("mode", "READ_WRITE") == "READ_WRITE") {
      op.errors.push_back({"RESOURCE_IN_USE_BY_ANOTHER_RESOURCE",
                           "The disk resource '" + selfLink("disks", diskName) +
                               "' is already being used by '" + selfLink("instances", users[0]) +
                               "'"});
      op.httpStatus = 400;
    }
    // The attach takes effect here, not when the operation is done, so an instance read shows the
    // disk while the operation is still running. With errors nothing changes.
    if (op.errors.empty()) {
      std::string device = body.value("deviceName", "");
      // Counted before the new disk is added: with one disk present the name is
      // "persistent-disk-1".
      if (device.empty()) device = "persistent-disk-" + std::to_string(instance_.Disks.size());
      instance_.Disks.push_back({device, diskName, body.value("mode", "READ_WRITE"), false});
      disk->second.Users.push_back(name);
    }
    operations_[op.name] = op;
    Answer(res, 200,
           {{"kind", "compute#operation"},
            {"id", op.id},
            {"name", op.name},
            {"zone", std::string(kSelfLinkBase) + "projects/" + project + "/zones/" + zone},
            {"operationType", "attachDisk"},
            {"targetLink", op.target},
            {"status", "PENDING"},
            {"progress", 0},
            {"insertTime", "2024-01-01T00:00:00.000-08:00"},
            {"selfLink", selfLink("operations", op.name)}});
    return;
  }
  if (kind == "operations" && seg.size() == 8 && req.method == "GET") {
    // Tested before the lookup, so unknown operations fail the same way, and a failed read does
    // not use up one of the operation's running reads.
    if (failOperationReads_ != 0) {
      ApiError(res, failOperationReads_, "backendError", "Internal error. Please try again.");
      return;
    }
    auto op = operations_.find(name);
    if (op == operations_.end()) return notFound();
    // A reference, because the countdown has to last from one request to the next.
    PendingOperation& p = op->second;
    json doc = {{"kind", "compute#operation"},
                {"id", p.id},
                {"name", p.name},
                {"operationType", "attachDisk"},
                {"targetLink", p.target},
                {"selfLink", selfLink("operations", p.name)}};
    // With reads at 2, the POST says PENDING, two reads say RUNNING, and the third and later ones
    // say DONE.
    if (p.reads > 0) {
      p.reads--;
      doc["status"] = "RUNNING";
      doc["progress"] = 0;
    } else {
      doc["status"] = "DONE";
      doc["progress"] = 100;
      // A failed operation is still read with HTTP 200; the failure is in the body only.
      if (!p.errors.empty()) {
        json errors = json::array();
        for (const OperationError& e : p.errors) {
          errors.push_back({{"code", e.Code}, {"message", e.Message}});
        }
        doc["error"] = {{"errors", errors}};
        doc["httpErrorStatusCode"] = p.httpStatus;
        doc["httpErrorMessage"] = p.httpStatus == 400 ? "BAD REQUEST" : "ERROR";
      }
    }
    Answer(res, 200, doc);
    return;
  }
  // Reached by well-formed paths with a kind, method or length not handled above, such as DELETE
  // on a disk.
  ApiError(res, 404, "notFound", "No route for " + req.path);
}

}  // namespace nuvra::fake_gce
