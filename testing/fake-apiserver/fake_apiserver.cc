/*
 * Keeps Kubernetes-style objects in memory behind an HTTPS listener. The constructor registers the
 * routes, binds a port and starts the listening thread. A request that matches a route goes
 * through the wrap closure, which checks the token, records, waits out a stall and runs the
 * handler with the mutex held. Writes over HTTP are validated on a working copy, stamped with a
 * new version and only then stored, while the Put methods skip the validation. The destructor must
 * release stalled requests before it stops the server and joins the thread.
 */
#include "testing/fake-apiserver/fake_apiserver.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "base/format.h"

namespace nuvra::fake_apiserver {

using nlohmann::json;

namespace {

// The route patterns in the constructor spell the group out again, so a change here has to be made
// there too. kCRDName is the key that HaveCRD looks up.
constexpr char kGroup[] = "core.nuvra.example";
constexpr char kCRDName[] = "nuvranodes.core.nuvra.example";
constexpr char kCRDGroup[] = "apiextensions.k8s.io";

// Splits the UTC clock into whole days and the rest of the day. For example, 86461 seconds after
// the epoch is day 1 plus 61 seconds, which gives 1970-01-02T00:01:01Z.
std::string NowText() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto days = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(now - days);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

bool AlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A DNS subdomain, the rule for the names of cluster-scoped objects.
bool ValidName(const std::string& name) {
  // The empty test has to come first, because front() and back() are undefined on an empty string.
  if (name.empty() || name.size() > 253 || !AlphaNum(name.front()) || !AlphaNum(name.back())) {
    return false;
  }
  for (char c : name) {
    if (!AlphaNum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Looser than ValidName in its characters, with upper case and '_' allowed, but stricter in
// length. "a_B.1" passes and "-a" fails on its first character.
bool ValidLabelValue(const std::string& v) {
  if (v.empty()) return true;
  auto an = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (v.size() > 63 || !an(v.front()) || !an(v.back())) return false;
  for (char c : v) {
    if (!an(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Callers give the same code here and as the HTTP status, so that body and response line agree.
json StatusObject(int code, const std::string& reason, const std::string& message,
                  json details = json::object()) {
  return {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", reason},
          {"details", details},  {"code", code}};
}

// Lets the validators and builders describe an error without touching the response; the fail
// closure in the constructor sends it.
struct Failure {
  int code;
  json body;
};

// The core group is the empty string, so nodes are reported as plain "nodes", while the custom
// resource becomes "nuvranodes.core.nuvra.example".
Failure NotFound(const std::string& resource, const std::string& name, const std::string& group) {
  std::string qualified = group.empty() ? resource : resource + "." + group;
  return {404, StatusObject(404, "NotFound", Sprintf("%s %q not found", qualified, name),
                            {{"name", name}, {"group", group}, {"kind", resource}})};
}

// Stands for a path that is not served, as opposed to a missing object. It names no object and its
// details are empty.
Failure UnknownResource() {
  return {404, StatusObject(404, "NotFound", "the server could not find the requested resource")};
}

Failure Invalid(const std::string& kind, const std::string& name, const std::string& cause) {
  return {422, StatusObject(422, "Invalid", Sprintf("%s %q is invalid: %s", kind, name, cause),
                            {{"name", name}, {"kind", kind}})};
}

// Validation that the server applies to every stored object.
std::optional<Failure> ValidateMeta(const std::string& kind, const json& obj) {
  // A missing name reads as the empty string, which ValidName refuses. The pointer lookup throws
  // on anything but an object or array, so callers check for an object first.
  std::string name = obj.value("/metadata/name"_json_pointer, std::string());
  // Must stay ahead of the lookups below. obj is const, and operator[] on a const json requires
  // the key to exist; a valid name proves that "metadata" does.
  if (!ValidName(name)) {
    return Invalid(kind, name,
                   Sprintf("metadata.name: Invalid value: %q: a lowercase RFC 1123 "
                           "subdomain must consist of lower case alphanumeric "
                           "characters, '-' or '.'",
                           name));
  }
  // The server's limit on the annotations of one object.
  if (auto a = obj["metadata"].find("annotations"); a != obj["metadata"].end() && a->is_object()) {
    // Keys count as well as values. Values that are not strings add nothing here and are refused
    // by the loop below. A total of exactly 262144 bytes still passes.
    size_t total = 0;
    for (auto& [k, v] : a->items())
      total += k.size() + (v.is_string() ? v.get<std::string>().size() : 0);
    if (total > 256 * 1024) {
      return Invalid(kind, name, "metadata.annotations: Too long: must have at most 262144 bytes");
    }
  }
  for (const char* field : {"labels", "annotations"}) {
    auto it = obj["metadata"].find(field);
    // An explicit null is treated like an absent field.
    if (it == obj["metadata"].end() || it->is_null()) continue;
    if (!it->is_object()) return Invalid(kind, name, Sprintf("metadata.%s: not an object", field));
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        return Invalid(kind, name, Sprintf("metadata.%s.%s: not a string", field, k));
      }
      // Only label values have a restricted form; annotation values may hold any string.
      if (std::string(field) == "labels" && !ValidLabelValue(v.get<std::string>())) {
        return Invalid(kind, name,
                       Sprintf("metadata.labels: Invalid value: %q: a valid label "
                               "must be an empty string or consist of alphanumeric "
                               "characters, '-', '_' or '.'",
                               v.get<std::string>()));
      }
    }
  }
  return std::nullopt;
}

// The merge key of the lists that strategic merge patches merge, by path.
std::string MergeKeyOf(const std::string& path) {
  // Paths are written the way StrategicMerge builds them, joined by dots from the root of the
  // object. A list that is not in this table is replaced as a whole.
  static const std::map<std::string, std::string> keys = {
      {"status.conditions", "type"}, {"status.addresses", "type"}, {"spec.taints", "key"}};
  auto it = keys.find(path);
  // The empty string means that the list has no merge key.
  return it == keys.end() ? "" : it->second;
}

// Merges in place and returns the text of an error, or nullopt. An error can leave target half
// merged, so the caller passes a copy. With conditions [{type: A, status: False}] and a patch
// [{type: A, status: True}, {type: B}], A is updated and B is appended.
std::optional<std::string> StrategicMerge(json& target, const json& patch,
                                          const std::string& path) {
  // The recursive calls below pass only objects, so this covers just a top-level patch of another
  // type.
  if (!patch.is_object()) {
    target = patch;
    return std::nullopt;
  }
  if (!target.is_object()) target = json::object();
  for (auto& [key, value] : patch.items()) {
    std::string sub = path.empty() ? key : path + "." + key;
    // This is a directive, not data, and must not end up in the stored object. The list branch
    // below reads it from an item before merging that item.
    if (key == "$patch") continue;
    if (value.is_null()) {
      // Null removes the field; erasing a key that is absent does nothing.
      target.erase(key);
    } else if (value.is_object()) {
      // A missing key is created as null by target[key], and the recursive call turns it into an
      // object. Nulls nested in a new field are therefore dropped rather than stored.
      if (auto err = StrategicMerge(target[key], value, sub)) return err;
    } else if (value.is_array() && !MergeKeyOf(sub).empty()) {
      std::string merge_key = MergeKeyOf(sub);
      json& list = target[key];
      if (!list.is_array()) list = json::array();
      for (const auto& item : value) {
        if (!item.is_object() || !item.contains(merge_key)) {
          return Sprintf("%s: map %v does not contain declared merge key: %s", sub, item.dump(),
                         merge_key);
        }
        // Searched afresh for each item, because erase and push_back invalidate iterators into the
        // list. Two patch items with the same key thus end up in one element.
        auto found = std::find_if(list.begin(), list.end(), [&](const json& e) {
          return e.is_object() && e.value(merge_key, json()) == item[merge_key];
        });
        // Deleting an entry that is not in the list is no error, and the item is not added either.
        if (item.value("$patch", "") == "delete") {
          if (found != list.end()) list.erase(found);
        } else if (found != list.end()) {
          if (auto err = StrategicMerge(*found, item, sub + "[]")) return err;
        } else {
          // Merging into an empty object, instead of appending the item itself, strips "$patch"
          // and null fields. The result can be ignored: a path containing "[]" matches nothing in
          // MergeKeyOf, so no merge key can be missing.
          json fresh = json::object();
          StrategicMerge(fresh, item, sub + "[]");
          list.push_back(fresh);
        }
      }
    } else {
      target[key] = value;
    }
  }
  return std::nullopt;
}

}  // namespace

// Takes target by value and returns the result, so the caller's object stays as it was.
// {"a":1,"b":{"c":2}} patched with {"a":null,"b":{"d":3}} gives {"b":{"c":2,"d":3}}. A list is not
// an object and so replaces the old value whole.
json MergePatch(json target, const json& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  for (auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else {
      // An absent key is merged into null, not copied from the patch, so that nulls inside a new
      // nested object are removed as well.
      target[key] = MergePatch(target.contains(key) ? target[key] : json(), value);
    }
  }
  return target;
}

// State shared by the server's request threads and the threads that call the public methods. The
// maps are keyed by metadata.name, which also makes lists come out in name order.
struct FakeAPIServer::Impl {
  // Set before the listening thread starts and only read afterwards, which is why it needs no
  // lock.
  Options options;
  mutable std::mutex mu;
  // Held requests wait on this; SetStalled and the destructor signal it.
  std::condition_variable cv;
  bool stalled = false;                    // guarded by mu
  bool stopping = false;                   // guarded by mu
  // One counter for all kinds of object. Stamp raises it and deletions do not.
  int64_t version = 1;                     // guarded by mu
  std::map<std::string, json> nodes;       // guarded by mu
  std::map<std::string, json> crds;        // guarded by mu
  std::map<std::string, json> nuvranodes;  // guarded by mu
  std::vector<RecordedRequest> requests;   // guarded by mu

  // Fills the server's own metadata of a new or changed object.
  void Stamp(json& obj, bool created) {
    // The caller holds mu. Indexing creates "metadata" if the object has none.
    json& meta = obj["metadata"];
    // The uid is built from the counter before it is raised, so no two are equal: the first object
    // gets a uid ending in 000000000001 and resourceVersion "2". On creation, values sent by the
    // client are overwritten; on an update, an existing uid and its timestamp stay.
    if (created || !meta.contains("uid")) {
      meta["uid"] = Sprintf("00000000-0000-4000-8000-%012d", version);
      meta["creationTimestamp"] = NowText();
    }
    meta["resourceVersion"] = std::to_string(++version);
  }
  bool HaveCRD() const { return crds.contains(kCRDName); }
};

// port_ stays 0 when the certificate cannot be loaded or the bind fails, and Running() reports
// that; nothing is thrown for it here. Callers should test Running() before using URL().
FakeAPIServer::FakeAPIServer(const PKI& pki, Options options)
    : impl_(std::make_unique<Impl>()), pki_(pki) {
  impl_->options = std::move(options);
  // Giving a CA file makes httplib demand a client certificate and verify it during the handshake;
  // nullptr turns that off.
  server_ = std::make_unique<httplib::SSLServer>(
      pki.ServerCertFile.c_str(), pki.ServerKeyFile.c_str(),
      impl_->options.RequireClientCert ? pki.CAFile.c_str() : nullptr);
  if (!server_->is_valid()) return;
  // The handlers keep this raw pointer. It stays valid because the destructor joins the listening
  // thread before the members are destroyed.
  Impl* impl = impl_.get();

  using Req = httplib::Request;
  using Res = httplib::Response;
  auto send = [](Res& res, int code, const json& body) {
    res.status = code;
    res.set_content(body.dump(), "application/json");
  };
  auto fail = [send](Res& res, const Failure& f) { send(res, f.code, f.body); };
  // Authentication, recording and stalling around every handler; the
  // handler runs under the state lock.
  auto wrap = [impl, send](bool record, auto handler) {
    // Everything is captured by value, since the helper closures are locals of the constructor
    // while the server keeps the handlers long after it returns.
    return [impl, send, record, handler](const Req& req, Res& res) {
      // Checked before the lock is taken, so a refused request is neither recorded nor held by a
      // stall. An empty token turns the check off.
      if (!impl->options.BearerToken.empty() &&
          req.get_header_value("Authorization") != "Bearer " + impl->options.BearerToken) {
        send(res, 401, StatusObject(401, "Unauthorized", "Unauthorized"));
        return;
      }
      std::unique_lock lock(impl->mu);
      if (record) {
        // Recorded before the wait, so Requests() already shows a request that is still being
        // held.
        impl->requests.push_back(
            {req.method, req.path, req.get_header_value("Content-Type"), req.body});
      }
      // The wait releases mu, so the other methods keep working during a stall. It also ends on
      // stopping, as otherwise the destructor would wait forever for held requests.
      impl->cv.wait(lock, [&] { return !impl->stalled || impl->stopping; });
      if (impl->stopping) return;
      handler(req, res);
    };
  };
  // With exceptions switched off, malformed text gives a discarded value, so each caller has to
  // test is_discarded() before using the result.
  auto parse = [](const Req& req) { return json::parse(req.body, nullptr, false); };
  auto bad_body = [](Res& res) {
    res.status = 400;
    res.set_content(StatusObject(400, "BadRequest", "the request body is not JSON").dump(),
                    "application/json");
  };

  // Discovery, as clients that know no path by heart walk it.
  server_->Get("/version", wrap(false, [send](const Req&, Res& res) {
                 send(res, 200,
                      {{"major", "1"},
                       {"minor", "30"},
                       {"gitVersion", "v1.30.0"},
                       {"platform", "linux/amd64"}});
               }));
  server_->Get("/api", wrap(false, [send](const Req&, Res& res) {
                 send(res, 200,
                      {{"kind", "APIVersions"},
                       {"versions", {"v1"}},
                       {"serverAddressByClientCIDRs",
                        {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}});
               }));
  auto group = [](const std::string& name, const std::string& version) {
    json gv = {{"groupVersion", name + "/" + version}, {"version", version}};
    return json{{"name", name}, {"versions", {gv}}, {"preferredVersion", gv}};
  };
  server_->Get(
      "/apis", wrap(false, [impl, send, group](const Req&, Res& res) {
        json groups = json::array({group(kCRDGroup, "v1")});
        // Read on each request, so the group appears in discovery as soon as its definition is
        // stored.
        if (impl->HaveCRD()) groups.push_back(group(kGroup, "v1"));
        send(res, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
      }));
  // "namespaced" is false throughout, which tells clients to build paths without a namespace
  // segment.
  auto resource = [](const std::string& name, const std::string& singular, const std::string& kind,
                     json verbs) {
    return json{{"name", name},
                {"singularName", singular},
                {"namespaced", false},
                {"kind", kind},
                {"verbs", verbs}};
  };
  server_->Get("/api/v1", wrap(false, [send, resource](const Req&, Res& res) {
                 send(res, 200,
                      {{"kind", "APIResourceList"},
                       {"groupVersion", "v1"},
                       {"resources",
                        {resource("nodes", "node", "Node", {"get", "list", "patch"}),
                         resource("nodes/status", "", "Node", {"get", "patch"})}}});
               }));
  server_->Get(
      "/apis/apiextensions.k8s.io/v1", wrap(false, [send, resource](const Req&, Res& res) {
        send(res, 200,
             {{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", "apiextensions.k8s.io/v1"},
              {"resources",
               {resource("customresourcedefinitions", "customresourcedefinition",
                         "CustomResourceDefinition", {"create", "delete", "get", "list"})}}});
      }));
  server_->Get("/apis/core.nuvra.example/v1",
               wrap(false, [impl, send, fail, resource](const Req&, Res& res) {
                 if (!impl->HaveCRD()) return fail(res, UnknownResource());
                 send(res, 200,
                      {{"kind", "APIResourceList"},
                       {"apiVersion", "v1"},
                       {"groupVersion", "core.nuvra.example/v1"},
                       {"resources",
                        {resource("nuvranodes", "nuvranode", "NuvraNode",
                                  {"create", "delete", "get", "list", "patch"})}}});
               }));

  // Nodes.
  server_->Get("/api/v1/nodes", wrap(true, [impl, send](const Req&, Res& res) {
                 // Starting from an explicit array makes an empty store answer with [] instead of
                 // null.
                 json items = json::array();
                 for (auto& [name, node] : impl->nodes) items.push_back(node);
                 send(res, 200,
                      {{"kind", "NodeList"},
                       {"apiVersion", "v1"},
                       {"metadata", {{"resourceVersion", std::to_string(impl->version)}}},
                       {"items", items}});
               }));
  server_->Get(R"(/api/v1/nodes/([^/]+))", wrap(true, [impl, send, fail](const Req& req, Res& res) {
                 // matches[1] is the name captured from the path. The pattern excludes '/', so a
                 // longer path such as n1/status does not match this route.
                 auto it = impl->nodes.find(req.matches[1]);
                 if (it == impl->nodes.end())
                   return fail(res, NotFound("nodes", req.matches[1], ""));
                 send(res, 200, it->second);
               }));
  // Serves both the node path and its status path, since the name is the first capture in each.
  // The patch is applied to the whole object either way.
  auto patch_node = [impl, send, fail, parse, bad_body](const Req& req, Res& res) {
    std::string name = req.matches[1];
    auto it = impl->nodes.find(name);
    if (it == impl->nodes.end()) return fail(res, NotFound("nodes", name, ""));
    std::string type = req.get_header_value("Content-Type");
    json patch = parse(req);
    // Lists and scalars are refused too, because either merge would put them in place of the whole
    // node.
    if (patch.is_discarded() || !patch.is_object()) return bad_body(res);
    // Works on a copy, so a failed merge or validation leaves the stored node unchanged.
    json updated = it->second;
    // The header is compared as a whole, so a type followed by a parameter such as a charset falls
    // through to 415.
    if (type == "application/strategic-merge-patch+json") {
      if (auto err = StrategicMerge(updated, patch, "")) {
        return fail(res, Invalid("Node", name, *err));
      }
    } else if (type == "application/merge-patch+json") {
      updated = MergePatch(updated, patch);
    } else {
      res.status = 415;
      return send(res, 415,
                  StatusObject(415, "UnsupportedMediaType",
                               Sprintf("the body of the request was in an unknown format - "
                                       "accepted media types include: "
                                       "application/json-patch+json, "
                                       "application/merge-patch+json, "
                                       "application/strategic-merge-patch+json (got %q)",
                                       type)));
    }
    // Puts the name back after the merge, which keeps it equal to the map key. A patch that
    // renames the node has that part ignored, whereas the custom resource's patch below is
    // refused.
    updated["metadata"]["name"] = name;
    if (auto f = ValidateMeta("Node", updated)) return fail(res, *f);
    // Stamped after validation, so a refused patch does not use up a version.
    impl->Stamp(updated, false);
    it->second = updated;
    send(res, 200, updated);
  };
  server_->Patch(R"(/api/v1/nodes/([^/]+)/status)", wrap(true, patch_node));
  server_->Patch(R"(/api/v1/nodes/([^/]+))", wrap(true, patch_node));

  // Custom resource definitions.
  const std::string crds = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
  server_->Get(crds + "/([^/]+)", wrap(true, [impl, send, fail](const Req& req, Res& res) {
                 auto it = impl->crds.find(req.matches[1]);
                 if (it == impl->crds.end()) {
                   return fail(res,
                               NotFound("customresourcedefinitions", req.matches[1], kCRDGroup));
                 }
                 send(res, 200, it->second);
               }));
  server_->Post(crds, wrap(true, [impl, send, fail, parse, bad_body](const Req& req, Res& res) {
                  json crd = parse(req);
                  if (crd.is_discarded() || !crd.is_object()) return bad_body(res);
                  std::string name = crd.value("/metadata/name"_json_pointer, std::string());
                  // A definition is named after its resource: plural "nuvranodes" and group
                  // "core.nuvra.example" require "nuvranodes.core.nuvra.example". Missing fields
                  // leave just ".", which ValidateMeta would refuse as a name.
                  std::string want = crd.value("/spec/names/plural"_json_pointer, std::string()) +
                                     "." + crd.value("/spec/group"_json_pointer, std::string());
                  if (crd.value("kind", "") != "CustomResourceDefinition" ||
                      crd.value("apiVersion", "") != "apiextensions.k8s.io/v1") {
                    return fail(res, {400, StatusObject(400, "BadRequest", "wrong kind")});
                  }
                  if (name != want) {
                    return fail(res, Invalid("CustomResourceDefinition", name,
                                             Sprintf("metadata.name: Invalid value: %q: must be "
                                                     "spec.names.plural+\".\"+spec.group",
                                                     name)));
                  }
                  if (auto f = ValidateMeta("CustomResourceDefinition", crd)) return fail(res, *f);
                  // Comes after validation, so an invalid definition gets 422 even if its name is
                  // taken.
                  if (impl->crds.contains(name)) {
                    return fail(res, {409, StatusObject(409, "AlreadyExists",
                                                        Sprintf("customresourcedefinitions."
                                                                "apiextensions.k8s.io %q already "
                                                                "exists",
                                                                name))});
                  }
                  impl->Stamp(crd, true);
                  // Storing the definition under kCRDName is what makes HaveCRD true and opens the
                  // nuvranodes routes.
                  impl->crds[name] = crd;
                  send(res, 201, crd);
                }));

  // The custom resource.
  const std::string objects = "/apis/core.nuvra.example/v1/nuvranodes";
  auto not_found = [](const std::string& name) { return NotFound("nuvranodes", name, kGroup); };
  server_->Get(objects, wrap(true, [impl, send, fail](const Req&, Res& res) {
                 // The routes are registered from the start and the definition may arrive later,
                 // so each nuvranodes handler makes this check first.
                 if (!impl->HaveCRD()) return fail(res, UnknownResource());
                 json items = json::array();
                 for (auto& [name, obj] : impl->nuvranodes) items.push_back(obj);
                 send(res, 200,
                      {{"kind", "NuvraNodeList"},
                       {"apiVersion", "core.nuvra.example/v1"},
                       {"metadata", {{"resourceVersion", std::to_string(impl->version)}}},
                       {"items", items}});
               }));
  server_->Get(objects + "/([^/]+)",
               wrap(true, [impl, send, fail, not_found](const Req& req, Res& res) {
                 if (!impl->HaveCRD()) return fail(res, UnknownResource());
                 auto it = impl->nuvranodes.find(req.matches[1]);
                 if (it == impl->nuvranodes.end()) return fail(res, not_found(req.matches[1]));
                 send(res, 200, it->second);
               }));
  server_->Post(objects, wrap(true, [impl, send, fail, parse, bad_body](const Req& req, Res& res) {
                  if (!impl->HaveCRD()) return fail(res, UnknownResource());
                  json obj = parse(req);
                  if (obj.is_discarded() || !obj.is_object()) return bad_body(res);
                  if (obj.value("apiVersion", "") != "core.nuvra.example/v1" ||
                      obj.value("kind", "") != "NuvraNode") {
                    return fail(res, {400, StatusObject(400, "BadRequest",
                                                        "the API version in the data does not "
                                                        "match the expected API version")});
                  }
                  if (auto f = ValidateMeta("NuvraNode.core.nuvra.example", obj)) {
                    return fail(res, *f);
                  }
                  // The conversion cannot fail here, because ValidateMeta has already read the
                  // name as a string.
                  std::string name = obj["metadata"]["name"];
                  if (impl->nuvranodes.contains(name)) {
                    return fail(res, {409, StatusObject(409, "AlreadyExists",
                                                        Sprintf("nuvranodes.core.nuvra.example "
                                                                "%q already exists",
                                                                name))});
                  }
                  impl->Stamp(obj, true);
                  impl->nuvranodes[name] = obj;
                  send(res, 201, obj);
                }));
  server_->Patch(
      objects + "/([^/]+)",
      wrap(true, [impl, send, fail, parse, bad_body, not_found](const Req& req, Res& res) {
        if (!impl->HaveCRD()) return fail(res, UnknownResource());
        std::string name = req.matches[1];
        std::string type = req.get_header_value("Content-Type");
        // Custom resources take no strategic merge patch. The type is tested before the lookup, so
        // a wrong type gets 415 even for an unknown name.
        if (type != "application/merge-patch+json") {
          return send(res, 415,
                      StatusObject(415, "UnsupportedMediaType",
                                   Sprintf("the body of the request was in an "
                                           "unknown format - accepted media types "
                                           "include: application/json-patch+json, "
                                           "application/merge-patch+json (got %q)",
                                           type)));
        }
        auto it = impl->nuvranodes.find(name);
        if (it == impl->nuvranodes.end()) return fail(res, not_found(name));
        json patch = parse(req);
        // Only malformed JSON stops here. A patch that is valid JSON but no object replaces the
        // whole value in MergePatch, and the next check answers it with 422.
        if (patch.is_discarded()) return bad_body(res);
        json updated = MergePatch(it->second, patch);
        // The object test must come first, since value() throws on other types. A patch that
        // removes the name reads as "" and is refused like a rename.
        if (!updated.is_object() ||
            updated.value("/metadata/name"_json_pointer, std::string()) != name) {
          return fail(res, Invalid("NuvraNode.core.nuvra.example", name,
                                   "metadata.name: the name cannot be changed"));
        }
        if (auto f = ValidateMeta("NuvraNode.core.nuvra.example", updated)) {
          return fail(res, *f);
        }
        // Restores the server's own fields in case the patch changed or removed them. Stamp then
        // finds a uid and leaves both alone, replacing only resourceVersion.
        updated["metadata"]["uid"] = it->second["metadata"]["uid"];
        updated["metadata"]["creationTimestamp"] = it->second["metadata"]["creationTimestamp"];
        impl->Stamp(updated, false);
        it->second = updated;
        send(res, 200, updated);
      }));
  server_->Delete(
      objects + "/([^/]+)", wrap(true, [impl, send, fail, not_found](const Req& req, Res& res) {
        if (!impl->HaveCRD()) return fail(res, UnknownResource());
        std::string name = req.matches[1];
        auto it = impl->nuvranodes.find(name);
        if (it == impl->nuvranodes.end()) return fail(res, not_found(name));
        // Copied before the erase, which invalidates the iterator; the answer still needs it.
        json uid = it->second["metadata"]["uid"];
        impl->nuvranodes.erase(it);
        send(res, 200,
             {{"kind", "Status"},
              {"apiVersion", "v1"},
              {"metadata", json::object()},
              {"status", "Success"},
              {"details",
               {{"name", name}, {"group", kGroup}, {"kind", "nuvranodes"}, {"uid", uid}}}});
      }));
  // Everything else is a resource this server does not have.
  server_->set_error_handler([](const Req&, Res& res) {
    // The handlers' own 404 answers carry a body and must be left as they are. Paths that match no
    // route arrive here without passing through wrap, so they are neither recorded nor stalled.
    if (res.status == 404 && res.body.empty()) {
      res.set_content(UnknownResource().body.dump(), "application/json");
    }
  });

  // Binding here rather than on the thread means the port is known when the constructor returns.
  // The system picks a free one, so several servers can run side by side.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // If listen_after_bind returns early, is_running() may never turn true; this flag is what then
  // ends the wait below.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // stop() only reaches a server whose loop runs.
  while (!server_->is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeAPIServer::~FakeAPIServer() {
  {
    // Set under the mutex so that a request between testing the condition and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (server_) server_->stop();
  // There is no thread to join if the constructor returned early. Destroying a joinable
  // std::thread would terminate the process.
  if (thread_.joinable()) thread_.join();
}

std::string FakeAPIServer::URL() const { return Sprintf("https://127.0.0.1:%d", port_); }

namespace {
// Packs three bytes into 24 bits and writes them as four 6-bit digits: "Man" is 0x4D616E, digits
// 19, 22, 5, 46, hence "TWFu". The casts to uint8_t keep a negative char from spreading its sign
// over the other bits.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes remain, padded with '=' to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}
}  // namespace

std::string FakeAPIServer::Kubeconfig(bool inlineData) const {
  // Each fragment is indented by four spaces to sit under its parent key in the YAML below. The
  // "-data" fields hold base64, which also fits a multi-line PEM on one line.
  std::string cluster = inlineData ? "    certificate-authority-data: " + Base64(pki_.CAPEM)
                                   : "    certificate-authority: " + pki_.CAFile;
  std::string user = inlineData ? "    client-certificate-data: " + Base64(pki_.ClientCertPEM) +
                                      "\n    client-key-data: " + Base64(pki_.ClientKeyPEM)
                                : "    client-certificate: " + pki_.ClientCertFile +
                                      "\n    client-key: " + pki_.ClientKeyFile;
  // The token joins the certificate in the same user entry, so the client has both to present.
  if (!impl_->options.BearerToken.empty()) {
    user += "\n    token: " + impl_->options.BearerToken;
  }
  // The names "fake" and "node" tie the context to its cluster and user and must match in each
  // place.
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " + URL() +
         "\n" + cluster +
         "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: "
         "node\ncurrent-context: fake\nusers:\n- name: node\n  user:\n" +
         user + "\n";
}

// The node needs a string metadata.name, which becomes its key. Putting an existing name replaces
// the whole node and gives it a new uid.
void FakeAPIServer::PutNode(json node) {
  std::lock_guard lock(impl_->mu);
  node["apiVersion"] = "v1";
  node["kind"] = "Node";
  impl_->Stamp(node, true);
  impl_->nodes[node["metadata"]["name"]] = node;
}

// Returns a copy, which the caller can read without the lock while requests go on changing the
// store.
std::optional<json> FakeAPIServer::Node(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(name);
  if (it == impl_->nodes.end()) return std::nullopt;
  return it->second;
}

// An unknown name is ignored.
void FakeAPIServer::DeleteNode(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->nodes.erase(name);
}

void FakeAPIServer::PutCRD(json crd) {
  std::lock_guard lock(impl_->mu);
  impl_->Stamp(crd, true);
  impl_->crds[crd["metadata"]["name"]] = crd;
}

std::optional<json> FakeAPIServer::CRD(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->crds.find(name);
  if (it == impl_->crds.end()) return std::nullopt;
  return it->second;
}

// Works without the definition, but HTTP clients see the object only once that is stored.
void FakeAPIServer::PutNuvraNode(json object) {
  std::lock_guard lock(impl_->mu);
  impl_->Stamp(object, true);
  impl_->nuvranodes[object["metadata"]["name"]] = object;
}

std::optional<json> FakeAPIServer::NuvraNode(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nuvranodes.find(name);
  if (it == impl_->nuvranodes.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedRequest> FakeAPIServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeAPIServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void FakeAPIServer::SetStalled(bool stalled) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stalled = stalled;
  }
  // Wakes all held requests, not just one. When a stall begins, the waiters test the condition
  // again and go back to sleep.
  impl_->cv.notify_all();
}

}  // namespace nuvra::fake_apiserver
