/*
 * Turns vSphere operations into typed functions: each writes its request through SoapClient::Call,
 * hands a failed call's error on unchanged, and reads the answer's "returnval" elements into plain
 * values. RetrieveServiceContent comes first, as it supplies the references to the managers that
 * the other functions take; Login then opens the session, which lives in the SoapClient and not
 * here. Functions whose names end in Task return as soon as the server has named a task, and
 * WaitForTask follows that task to its end by reading its "info" property through RetrieveObjects.
 * The order of the Writer calls is the order of the elements sent, and the server refuses elements
 * out of the schema's order, so those lines must not be rearranged.
 */
#include "platform/vsphereapi/vim.h"

#include <algorithm>

namespace nuvra::vsphereapi {
namespace {

// The one reference known without asking the server; the service content read through it names the
// others.
const ManagedObjectReference kServiceInstance{"ServiceInstance", "ServiceInstance"};

// The numeric parts of a dotted version ("7.0.3.0").
std::vector<int64_t> VersionParts(std::string_view v) {
  std::vector<int64_t> out;
  while (!v.empty()) {
    const size_t dot = v.find('.');
    // A part that is not a number counts as 0. Without a further dot, substr takes the whole rest
    // and the next line ends the loop.
    out.push_back(ParseInt(v.substr(0, dot)).value_or(0));
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

const Node* ReturnVal(const Node& response) { return response.Child("returnval"); }

// A missing or empty "returnval" means that the server found nothing. The searches pass this on as
// an empty optional, which keeps "not found" apart from a failed call.
std::optional<ManagedObjectReference> OptionalRef(const Node& response) {
  const Node* r = ReturnVal(response);
  if (r == nullptr || r->Text.empty()) return std::nullopt;
  return r->Ref();
}

// Unlike a search, a started task must have a reference: without one there is nothing to wait for,
// so its absence is an error that names the operation.
Result<ManagedObjectReference> TaskRef(const std::string& method, const Node& response) {
  auto task = OptionalRef(response);
  if (!task) return std::unexpected(Errorf("%s: the answer names no task", method));
  return *task;
}

void WriteTraversal(Writer& parent, const TraversalSpec& t) {
  Writer w = parent.Element("selectSet", "TraversalSpec");
  w.Text("name", t.Name);
  w.Text("type", t.Type);
  w.Text("path", t.Path);
  w.Bool("skip", t.Skip);
  // These inner elements carry a name alone, without xsi:type: they refer to traversals by name. A
  // traversal can thus lead back to itself, which nesting the full specs could not express.
  for (const std::string& name : t.SelectNames) w.Element("selectSet").Text("name", name);
}

}  // namespace

// Gives the server's version in the server's own spelling, unless it is empty or newer than
// kMaxApiVersion, in which case the maximum is returned.
std::string NegotiateVersion(std::string_view apiVersion) {
  if (apiVersion.empty()) return std::string(kMaxApiVersion);
  // Compares numbers, not text: as text "10.0" would sort below "8.0".
  if (VersionParts(apiVersion) > VersionParts(kMaxApiVersion)) return std::string(kMaxApiVersion);
  return std::string(apiVersion);
}

// Works without a session, so it can run before Login, which needs the session manager's reference
// from it.
Result<ServiceContent> RetrieveServiceContent(SoapClient& soap, const CallContext& ctx) {
  auto r =
      soap.Call(ctx, "RetrieveServiceContent", [](Writer& w) { w.Ref("_this", kServiceInstance); });
  if (!r) return std::unexpected(r.error());
  const Node* v = ReturnVal(*r);
  if (v == nullptr) return std::unexpected(Error("RetrieveServiceContent: no service content"));
  ServiceContent sc;
  // A reference that the server leaves out becomes an empty one here; the check at the end decides
  // which of them the call cannot do without.
  sc.RootFolder = v->ChildRef("rootFolder").value_or(ManagedObjectReference{});
  sc.PropertyCollector = v->ChildRef("propertyCollector").value_or(ManagedObjectReference{});
  sc.SearchIndex = v->ChildRef("searchIndex").value_or(ManagedObjectReference{});
  sc.SessionManager = v->ChildRef("sessionManager").value_or(ManagedObjectReference{});
  sc.FileManager = v->ChildRef("fileManager").value_or(ManagedObjectReference{});
  sc.VirtualDiskManager = v->ChildRef("virtualDiskManager").value_or(ManagedObjectReference{});
  if (const Node* about = v->Child("about")) {
    sc.About.Name = about->ChildText("name");
    sc.About.FullName = about->ChildText("fullName");
    sc.About.Version = about->ChildText("version");
    sc.About.ApiType = about->ChildText("apiType");
    sc.About.ApiVersion = about->ChildText("apiVersion");
  }
  // Only these two are required. The other managers may come back empty, and a caller that needs
  // one has to test for that.
  if (sc.RootFolder.empty() || sc.PropertyCollector.empty()) {
    return std::unexpected(Error("RetrieveServiceContent: the answer names no root folder"));
  }
  return sc;
}

Result<UserSession> Login(SoapClient& soap, const CallContext& ctx,
                          const ManagedObjectReference& sessionManager, const std::string& userName,
                          const std::string& password, const std::string& locale) {
  // Has to come before Call: once the request is written and sent, the password has already left
  // the process.
  if (auto st = http::CheckCredentialsTransport(soap.URL()); !st) {
    return std::unexpected(st.error());
  }
  auto r = soap.Call(ctx, "Login", [&](Writer& w) {
    w.Ref("_this", sessionManager);
    w.Text("userName", userName);
    w.Text("password", password);
    // An empty locale is left out instead of being sent as an empty element, so the server
    // chooses.
    if (!locale.empty()) w.Text("locale", locale);
  });
  if (!r) return std::unexpected(r.error());
  // The session itself is the cookie that the SoapClient kept from the answer. An answer without
  // "returnval" therefore still counts as a login, with both fields empty.
  UserSession s;
  if (const Node* v = ReturnVal(*r)) {
    s.Key = v->ChildText("key");
    s.UserName = v->ChildText("userName");
  }
  return s;
}

Status Logout(SoapClient& soap, const CallContext& ctx,
              const ManagedObjectReference& sessionManager) {
  auto r = soap.Call(ctx, "Logout", [&](Writer& w) { w.Ref("_this", sessionManager); });
  if (!r) return std::unexpected(r.error());
  // Reached only when the server confirmed the logout. After a failed call the cookie stays, so
  // the session is still known and the logout can be tried again.
  soap.ClearSession();
  return {};
}

// Returns the first property of that name, or null when the server sent none. The pointer leads
// into PropSet and lasts only as long as that vector is unchanged.
const Node* ObjectContent::Get(std::string_view name) const {
  for (const DynamicProperty& p : PropSet) {
    if (p.Name == name) return &p.Val;
  }
  return nullptr;
}

// Sends one filter and turns each "returnval" into an ObjectContent. An answer without any gives
// an empty vector, not an error.
Result<std::vector<ObjectContent>> RetrieveProperties(SoapClient& soap, const CallContext& ctx,
                                                      const ManagedObjectReference& collector,
                                                      const PropertyFilterSpec& spec) {
  auto r = soap.Call(ctx, "RetrieveProperties", [&](Writer& w) {
    w.Ref("_this", collector);
    Writer set = w.Element("specSet");
    for (const PropertySpec& p : spec.PropSet) {
      Writer ps = set.Element("propSet");
      ps.Text("type", p.Type);
      // With All set, PathSet is ignored and no paths are sent.
      if (p.All) {
        ps.Bool("all", true);
      } else {
        for (const std::string& path : p.PathSet) ps.Text("pathSet", path);
      }
    }
    for (const ObjectSpec& o : spec.ObjectSet) {
      Writer os = set.Element("objectSet");
      // The order obj, skip, selectSet is the schema's. An object without traversals selects just
      // itself.
      os.Ref("obj", o.Obj);
      os.Bool("skip", o.Skip);
      for (const TraversalSpec& t : o.SelectSet) WriteTraversal(os, t);
    }
  });
  if (!r) return std::unexpected(r.error());
  std::vector<ObjectContent> out;
  for (const Node* v : r->All("returnval")) {
    ObjectContent oc;
    if (auto obj = v->ChildRef("obj")) oc.Obj = *obj;
    for (const Node* p : v->All("propSet")) {
      const Node* val = p->Child("val");
      // The value is copied out of the answer, so it outlives the response. A property without
      // "val" is kept with an empty node, so Get finds it and does not return null.
      oc.PropSet.push_back({p->ChildText("name"), val != nullptr ? *val : Node{}});
    }
    // Properties that the server could not deliver do not fail the call. Their paths are recorded
    // here, and the reason given with them is not kept.
    for (const Node* m : v->All("missingSet")) oc.MissingPaths.push_back(m->ChildText("path"));
    out.push_back(std::move(oc));
  }
  return out;
}

// Reads the named properties of the given objects and no others, without traversals. An empty list
// of names asks for all properties.
Result<std::vector<ObjectContent>> RetrieveObjects(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& collector,
    const std::vector<ManagedObjectReference>& objects, const std::vector<std::string>& names) {
  // Fails here, before a request without any objects is sent.
  if (objects.empty()) return std::unexpected(Error("object references is empty"));
  PropertyFilterSpec spec;
  for (const ManagedObjectReference& o : objects) {
    // Properties are selected by type, so each type is listed once however many objects share it:
    // two virtual machines and one datastore give two property specs and three object specs.
    const bool seen = std::any_of(spec.PropSet.begin(), spec.PropSet.end(),
                                  [&](const PropertySpec& p) { return p.Type == o.Type; });
    if (!seen) spec.PropSet.push_back({o.Type, names.empty(), names});
    spec.ObjectSet.push_back({o, false, {}});
  }
  return RetrieveProperties(soap, ctx, collector, spec);
}

// Success with an empty optional means that no object has this UUID; an error means that the
// search itself failed.
Result<std::optional<ManagedObjectReference>> FindByUuid(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& searchIndex,
    const std::optional<ManagedObjectReference>& datacenter, const std::string& uuid, bool vmSearch,
    std::optional<bool> instanceUuid) {
  auto r = soap.Call(ctx, "FindByUuid", [&](Writer& w) {
    w.Ref("_this", searchIndex);
    if (datacenter) w.Ref("datacenter", *datacenter);
    w.Text("uuid", uuid);
    w.Bool("vmSearch", vmSearch);
    // Left out when unset, which leaves the choice to the server; sending false would be an
    // explicit request.
    if (instanceUuid) w.Bool("instanceUuid", *instanceUuid);
  });
  if (!r) return std::unexpected(r.error());
  return OptionalRef(*r);
}

Result<std::optional<ManagedObjectReference>> FindByInventoryPath(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& searchIndex,
    const std::string& inventoryPath) {
  auto r = soap.Call(ctx, "FindByInventoryPath", [&](Writer& w) {
    w.Ref("_this", searchIndex);
    w.Text("inventoryPath", inventoryPath);
  });
  if (!r) return std::unexpected(r.error());
  // A path that leads nowhere is an empty optional, as in FindByUuid.
  return OptionalRef(*r);
}

// Success says only that the server took on the change. Whether the devices were changed is known
// once WaitForTask has seen the task end.
Result<ManagedObjectReference> ReconfigVMTask(SoapClient& soap, const CallContext& ctx,
                                              const ManagedObjectReference& vm,
                                              const std::vector<DeviceConfigSpec>& deviceChange) {
  auto r = soap.Call(ctx, "ReconfigVM_Task", [&](Writer& w) {
    w.Ref("_this", vm);
    Writer spec = w.Element("spec");
    for (const DeviceConfigSpec& d : deviceChange) {
      Writer c = spec.Element("deviceChange");
      // An empty operation or file operation is left out, as an empty element would not be a valid
      // value of the schema's enumeration.
      if (!d.Operation.empty()) c.Text("operation", d.Operation);
      if (!d.FileOperation.empty()) c.Text("fileOperation", d.FileOperation);
      // Sends the device with its own type and children, so fields that this code does not know
      // survive the round trip.
      c.Copy("device", d.Device);
    }
  });
  if (!r) return std::unexpected(r.error());
  return TaskRef("ReconfigVM_Task", *r);
}

namespace {

// The shared body of the two datastore searches, whose requests differ only in the operation's
// name. That name also goes into the error when the answer holds no task.
Result<ManagedObjectReference> SearchTask(SoapClient& soap, const CallContext& ctx,
                                          const std::string& method,
                                          const ManagedObjectReference& browser,
                                          const std::string& datastorePath,
                                          const DatastoreSearchSpec& spec) {
  auto r = soap.Call(ctx, method, [&](Writer& w) {
    w.Ref("_this", browser);
    w.Text("datastorePath", datastorePath);
    Writer s = w.Element("searchSpec");
    // The details element precedes the patterns in the schema. Each writer appends to its own
    // element, so s can go on after d has been filled.
    Writer d = s.Element("details");
    d.Bool("fileType", spec.Details.FileType);
    d.Bool("fileSize", spec.Details.FileSize);
    d.Bool("modification", spec.Details.Modification);
    d.Bool("fileOwner", spec.Details.FileOwner);
    for (const std::string& p : spec.MatchPattern) s.Text("matchPattern", p);
  });
  if (!r) return std::unexpected(r.error());
  return TaskRef(method, *r);
}

}  // namespace

Result<ManagedObjectReference> SearchDatastoreTask(SoapClient& soap, const CallContext& ctx,
                                                   const ManagedObjectReference& browser,
                                                   const std::string& datastorePath,
                                                   const DatastoreSearchSpec& spec) {
  return SearchTask(soap, ctx, "SearchDatastore_Task", browser, datastorePath, spec);
}

// Takes the same arguments as SearchDatastoreTask, but the server also searches the folders below
// the path.
Result<ManagedObjectReference> SearchDatastoreSubFoldersTask(SoapClient& soap,
                                                             const CallContext& ctx,
                                                             const ManagedObjectReference& browser,
                                                             const std::string& datastorePath,
                                                             const DatastoreSearchSpec& spec) {
  return SearchTask(soap, ctx, "SearchDatastoreSubFolders_Task", browser, datastorePath, spec);
}

// An unset datacenter is left out of the request. Each datacenter element must directly follow the
// name it belongs to, which is why the source pair is complete before the destination begins.
Result<ManagedObjectReference> MoveDatastoreFileTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& fileManager,
    const std::string& sourceName, const std::optional<ManagedObjectReference>& sourceDatacenter,
    const std::string& destinationName,
    const std::optional<ManagedObjectReference>& destinationDatacenter, bool force) {
  auto r = soap.Call(ctx, "MoveDatastoreFile_Task", [&](Writer& w) {
    w.Ref("_this", fileManager);
    w.Text("sourceName", sourceName);
    if (sourceDatacenter) w.Ref("sourceDatacenter", *sourceDatacenter);
    w.Text("destinationName", destinationName);
    if (destinationDatacenter) w.Ref("destinationDatacenter", *destinationDatacenter);
    w.Bool("force", force);
  });
  if (!r) return std::unexpected(r.error());
  return TaskRef("MoveDatastoreFile_Task", *r);
}

// Like the move, this only starts the deletion; a failure on the datastore shows up as the task's
// error in WaitForTask.
Result<ManagedObjectReference> DeleteDatastoreFileTask(
    SoapClient& soap, const CallContext& ctx, const ManagedObjectReference& fileManager,
    const std::string& name, const std::optional<ManagedObjectReference>& datacenter) {
  auto r = soap.Call(ctx, "DeleteDatastoreFile_Task", [&](Writer& w) {
    w.Ref("_this", fileManager);
    w.Text("name", name);
    if (datacenter) w.Ref("datacenter", *datacenter);
  });
  if (!r) return std::unexpected(r.error());
  return TaskRef("DeleteDatastoreFile_Task", *r);
}

// This operation answers with the value itself, so there is no task to wait for. The text is
// handed on without being parsed or checked.
Result<std::string> QueryVirtualDiskUuid(SoapClient& soap, const CallContext& ctx,
                                         const ManagedObjectReference& virtualDiskManager,
                                         const std::string& name,
                                         const std::optional<ManagedObjectReference>& datacenter) {
  auto r = soap.Call(ctx, "QueryVirtualDiskUuid", [&](Writer& w) {
    w.Ref("_this", virtualDiskManager);
    w.Text("name", name);
    if (datacenter) w.Ref("datacenter", *datacenter);
  });
  if (!r) return std::unexpected(r.error());
  return r->ChildText("returnval");
}

// Polls the task with growing pauses until it succeeds, fails or a limit would be passed. Giving
// up ends only the waiting: no cancel is sent, so the task may still finish on the server.
Result<TaskInfo> WaitForTask(SoapClient& soap, const CallContext& ctx,
                             const ManagedObjectReference& collector,
                             const ManagedObjectReference& task, const TaskWait& wait) {
  // Fixed once, so the time spent in the polls counts towards the bound as well as the pauses. It
  // is measured on the clock in wait.Time, which the caller supplies.
  const auto bound = wait.Time.monotonicNow() + std::chrono::nanoseconds(wait.Bound.ns);
  Duration pause = wait.FirstPause;
  for (;;) {
    // The first look comes before any pause, so a task that has already ended returns at once. A
    // poll that fails ends the wait with its error and is not repeated.
    auto objects = RetrieveObjects(soap, ctx, collector, {task}, {"info"});
    if (!objects) return std::unexpected(objects.error());
    const Node* info = objects->empty() ? nullptr : objects->front().Get("info");
    if (info == nullptr) {
      return std::unexpected(Errorf("task %s: the server gave no task info", task.String()));
    }
    const std::string state = info->ChildText("state");
    // Only "success" and "error" end the wait; any other state, even an empty one, counts as still
    // running.
    if (state == "success") {
      // A task may succeed without a result, in which case Result stays empty.
      TaskInfo out{state, std::nullopt};
      if (const Node* result = info->Child("result")) out.Result = *result;
      return out;
    }
    if (state == "error") {
      // The task's fault keeps its kind, so a caller can tell a missing file from other failures
      // as it would after a direct call.
      const Node* fault = info->Child("error");
      return std::unexpected(fault != nullptr ? MethodFaultError(*fault)
                                              : Errorf("task %s failed", task.String()));
    }
    // Looks ahead by the coming pause instead of sleeping past the bound: with a bound of 10 s, 7
    // s gone and a pause of 4 s, 11 exceeds 10 and the wait ends now. Reaching the bound exactly
    // still allows one more poll.
    const auto now = wait.Time.monotonicNow();
    if (now + std::chrono::nanoseconds(pause.ns) > bound) {
      return std::unexpected(
          Error(Sprintf("task %s did not end within %v", task.String(), wait.Bound),
                ErrorKind::kTimeout));
    }
    // The deadline is a point on the system's monotonic clock, so it is compared with that clock
    // and not with wait.Time, which may run differently.
    if (ctx.Deadline &&
        SystemClock().MonotonicNow() + std::chrono::nanoseconds(pause.ns) > *ctx.Deadline) {
      return std::unexpected(Error("context deadline exceeded", ErrorKind::kTimeout));
    }
    wait.Time.sleep(pause);
    // Doubles up to the maximum: a first pause of 1 s with a maximum of 5 s gives 1, 2, 4, 5, 5.
    // The cap applies from the second pause on, so FirstPause is used as given.
    pause = Duration{std::min(pause.ns * 2, wait.MaxPause.ns)};
  }
}

}  // namespace nuvra::vsphereapi
