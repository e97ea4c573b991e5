/*
 * Runs three loopback HTTP servers whose handlers answer from one set of in-memory maps and
 * counters. Tests arm that state through the setters, and each of the three top-level handlers
 * locks mu_ for the whole request, records the call, checks the request in a fixed order and then
 * answers. Tokens appended by the login handler are what the Resource Manager handler compares
 * bearer headers with. A VM PUT passes through applyVM, which changes the stored document, then
 * answerUpdate, which may open an operation that serveOperation counts down. The private helpers
 * take no lock: mu_ is not recursive, so their callers must already hold it.
 */
#include "testing/fake-azure/fake_azure.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <ctime>

#include "base/strings.h"
#include "platform/url/url.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_azure {
namespace {

using nlohmann::json;

// Compares without regard to ASCII case, for the names a client may spell differently from the
// stored form: resource groups, disks and the virtualMachines segment of a scale-set path.
bool EqualFold(const std::string& a, const std::string& b) { return AsciiLower(a) == AsciiLower(b); }

// Splits a urlencoded body into decoded fields: "a=1&b" gives a → "1" and b → "". A repeated key
// keeps its last value, and a key or value that cannot be decoded becomes an empty string instead
// of an error.
std::map<std::string, std::string> Form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view item = body.substr(0, amp);
    // An '&' at the very end leaves an empty rest, which ends the loop without adding a field.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string key = url::QueryUnescape(item.substr(0, eq)).value_or("");
    out[key] =
        eq == std::string_view::npos ? "" : url::QueryUnescape(item.substr(eq + 1)).value_or("");
  }
  return out;
}

// Cuts a path at its slashes and drops empty pieces, so leading, trailing and doubled slashes do
// not shift the indexes the routing relies on: "/a//b/" gives a, b.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  // After a trailing slash, at equals path.size(). That is still a valid start for substr, which
  // yields an empty piece, and the missing slash then ends the loop.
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
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// Wraps code and message in a nested "error" object, the form of Resource Manager errors. The
// metadata and login handlers send "error" as a plain string, so they call Answer directly.
void ArmError(httplib::Response& res, int status, const std::string& code,
              const std::string& message) {
  Answer(res, status, {{"error", {{"code", code}, {"message", message}}}});
}

// Gives the Unix time fromNow seconds ahead, in whole seconds, as a decimal string because the
// token answer carries its times as strings.
std::string Epoch(int64_t fromNow) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() + fromNow);
}

}  // namespace

// Registers every handler before any listener starts, so no request can meet a server without
// routes. The handlers capture this, which is why the object can be neither copied nor assigned.
FakeAzure::FakeAzure() {
  for (Listener* l : {&metadata_, &login_, &arm_}) l->server = std::make_unique<httplib::Server>();
  metadata_.server->Get(
      ".*", [this](const httplib::Request& q, httplib::Response& r) { serveMetadata(q, r); });
  login_.server->Post(
      ".*", [this](const httplib::Request& q, httplib::Response& r) { serveLogin(q, r); });
  // One handler serves four methods, so that a PATCH or POST on a known VM is recorded and gets a
  // 405 in Resource Manager's form. A method not registered here, such as DELETE, never reaches
  // serveArm and leaves no entry in calls_.
  auto arm = [this](const httplib::Request& q, httplib::Response& r) { serveArm(q, r); };
  arm_.server->Get(".*", arm);
  arm_.server->Put(".*", arm);
  arm_.server->Post(".*", arm);
  arm_.server->Patch(".*", arm);
  for (Listener* l : {&metadata_, &login_, &arm_}) start(*l);
}

// Stops each server and waits for its serving task before the members go away, since a running
// handler still uses mu_ and the maps. The valid() check covers a listener whose task was never
// started, on which wait() must not be called.
FakeAzure::~FakeAzure() {
  for (Listener* l : {&metadata_, &login_, &arm_}) {
    l->server->stop();
    if (l->serving.valid()) l->serving.wait();
  }
}

// The port is written only here, during construction, so the URL getters read it without taking
// mu_.
void FakeAzure::start(Listener& l) { l.port = testutil::ServeOnLoopback(*l.server, l.serving); }

std::string FakeAzure::MetadataURL() const {
  return "http://127.0.0.1:" + std::to_string(metadata_.port) + "/metadata/";
}
std::string FakeAzure::LoginURL() const {
  return "http://127.0.0.1:" + std::to_string(login_.port) + "/";
}
std::string FakeAzure::ResourceManagerURL() const {
  return "http://127.0.0.1:" + std::to_string(arm_.port) + "/";
}

Credentials FakeAzure::GetCredentials() const {
  std::lock_guard lock(mu_);
  return credentials_;
}
// Affects later token requests only. Tokens already issued stay accepted, because serveArm
// compares against tokens_ and not against the credentials.
void FakeAzure::SetCredentials(Credentials credentials) {
  std::lock_guard lock(mu_);
  credentials_ = std::move(credentials);
}
// Changes only the times reported with a new token. serveArm does not check expiry, so a short
// lifetime tests when a client renews, not whether an old token is refused.
void FakeAzure::SetTokenLifetime(int seconds) {
  std::lock_guard lock(mu_);
  tokenLifetime_ = seconds;
}

// Builds the full resource id of a disk in the fake's own group. With an empty name it gives the
// common prefix of all such ids, which applyVM uses to check and cut the ids it receives.
std::string FakeAzure::diskID(const std::string& name) const {
  return "/subscriptions/" + SubscriptionID() + "/resourceGroups/" + ResourceGroup() +
         "/providers/Microsoft.Compute/disks/" + name;
}

// Builds the Resource Manager document once and stores it under the key that serveArm derives from
// a path. The data disks are not looked up in disks_: a disk named only here is listed on the VM,
// but a GET of it, or a PUT that sends it back, answers 404 until AddDisk adds it.
void FakeAzure::AddVirtualMachine(const VirtualMachine& vm) {
  std::lock_guard lock(mu_);
  const std::string prefix = "/subscriptions/" + SubscriptionID() + "/resourceGroups/" +
                             ResourceGroup() + "/providers/Microsoft.Compute/";
  json dataDisks = json::array();
  for (const DataDisk& d : vm.DataDisks) {
    dataDisks.push_back(
        {{"lun", d.Lun},
         {"name", d.Disk},
         {"createOption", "Attach"},
         {"caching", d.Caching},
         {"managedDisk", {{"storageAccountType", "Premium_LRS"}, {"id", diskID(d.Disk)}}},
         {"diskSizeGB", 16}});
  }
  json properties = {
      {"vmId", vm.VMID},
      {"hardwareProfile", {{"vmSize", "Standard_D2s_v3"}}},
      {"storageProfile",
       {{"imageReference",
         {{"publisher", "Debian"}, {"offer", "debian-12"}, {"sku", "12"}, {"version", "latest"}}},
        {"osDisk",
         {{"osType", "Linux"},
          {"name", vm.Name + "_OsDisk_1"},
          {"createOption", "FromImage"},
          {"caching", "ReadWrite"},
          {"managedDisk",
           {{"storageAccountType", "Premium_LRS"}, {"id", diskID(vm.Name + "_OsDisk_1")}}},
          {"diskSizeGB", 30}}},
        {"dataDisks", dataDisks}}},
      {"osProfile",
       {{"computerName", vm.Name},
        {"adminUsername", "azureuser"},
        {"linuxConfiguration", {{"disablePasswordAuthentication", true}}}}},
      {"networkProfile",
       {{"networkInterfaces",
         json::array(
             {{{"id", "/subscriptions/" + SubscriptionID() + "/resourceGroups/" + ResourceGroup() +
                          "/providers/Microsoft.Network/networkInterfaces/" + vm.Name +
                          "-nic"}}})}}},
      {"provisioningState", "Succeeded"}};
  json doc;
  std::string key;
  // An empty ScaleSet marks a standalone VM, whose name is its key. Its document carries a tags
  // object, while the one for a scale-set VM has none.
  if (vm.ScaleSet.empty()) {
    key = vm.Name;
    doc = {{"name", vm.Name},
           {"id", prefix + "virtualMachines/" + vm.Name},
           {"type", "Microsoft.Compute/virtualMachines"},
           {"location", vm.Location},
           {"tags", json::object()},
           {"properties", properties}};
  } else {
    // Scale set "pool" with instance "3" gives the key "pool/3", the same string serveArm joins
    // from path segments 7 and 9. The VM's name is not part of it.
    key = vm.ScaleSet + "/" + vm.InstanceID;
    properties["latestModelApplied"] = true;
    doc = {{"name", vm.Name},
           {"id", prefix + "virtualMachineScaleSets/" + vm.ScaleSet + "/virtualMachines/" +
                      vm.InstanceID},
           {"type", "Microsoft.Compute/virtualMachineScaleSets/virtualMachines"},
           {"instanceId", vm.InstanceID},
           {"location", vm.Location},
           {"sku", {{"name", "Standard_D2s_v3"}, {"tier", "Standard"}}},
           {"properties", properties}};
  }
  // Adding a key again replaces both records. They are separate from then on: a PUT changes vms_
  // only, so the metadata service keeps describing the VM as it was added.
  vms_[key] = doc;
  metadataVMs_[key] = vm;
  current_ = key;
}

// A tag without a value is kept as a JSON null, not left out, so a client meets the key with
// nothing in it. The set is independent of its VMs: these can be added and read without it, but a
// GET of the set itself then answers 404.
void FakeAzure::AddScaleSet(const std::string& name,
                            const std::map<std::string, std::optional<std::string>>& tags) {
  std::lock_guard lock(mu_);
  json t = json::object();
  for (const auto& [k, v] : tags) t[k] = v ? json(*v) : json(nullptr);
  scaleSets_[name] = {
      {"name", name},
      {"id", "/subscriptions/" + SubscriptionID() + "/resourceGroups/" + ResourceGroup() +
                 "/providers/Microsoft.Compute/virtualMachineScaleSets/" + name},
      {"type", "Microsoft.Compute/virtualMachineScaleSets"},
      {"location", "westeurope"},
      {"tags", t},
      {"sku", {{"name", "Standard_D2s_v3"}, {"tier", "Standard"}, {"capacity", 3}}},
      {"properties",
       {{"upgradePolicy", {{"mode", "Manual"}}},
        {"provisioningState", "Succeeded"},
        {"overprovision", false},
        {"uniqueId", "b4e9d7c2-0000-4000-8000-000000000001"}}}};
}

// Adding a name again replaces its SKU and size. Attachment is not stored here but read from the
// VM documents, so it is unaffected.
void FakeAzure::AddDisk(const Disk& disk) {
  std::lock_guard lock(mu_);
  disks_[disk.Name] = disk;
}

// Matches the name inside each document, not the map key, so a scale-set VM is found by its VM
// name. An unknown name gives an empty list, the same as a VM without data disks.
std::vector<DataDisk> FakeAzure::DataDisks(const std::string& vmName) const {
  std::lock_guard lock(mu_);
  std::vector<DataDisk> out;
  for (const auto& [key, doc] : vms_) {
    if (doc.value("name", "") != vmName) continue;
    // The const lookup inserts nothing, so this path must exist in the document; AddVirtualMachine
    // builds it even for a VM without disks.
    for (const json& d : doc["properties"]["storageProfile"]["dataDisks"]) {
      out.push_back({d.value("lun", -1), d.value("name", ""), d.value("caching", "")});
    }
  }
  return out;
}

// Returns a copy, so later PUTs do not show in it. An unknown name gives a JSON null.
json FakeAzure::Document(const std::string& vmName) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, doc] : vms_) {
    if (doc.value("name", "") == vmName) return doc;
  }
  return nullptr;
}

// Replaces any count still running; a count of 0 ends the failures.
void FakeAzure::FailMetadata(int count, int status) {
  std::lock_guard lock(mu_);
  metadataFailures_ = count;
  metadataFailureStatus_ = status;
}

// Method and suffix are joined with a space, as in "PUT virtualMachines/vm-1", and split again at
// the first space when a request comes in. Arming the same pair again replaces the earlier failure
// and its remaining count.
void FakeAzure::FailArm(const std::string& method, const std::string& suffix, int count, int status,
                        const std::string& code, const std::string& message) {
  std::lock_guard lock(mu_);
  armFailures_[method + " " + suffix] = {count, status, code, message};
}

void FakeAzure::SetAnswer(const std::string& method, const std::string& suffix, std::string body) {
  std::lock_guard lock(mu_);
  if (body.empty()) {
    answers_.erase(method + " " + suffix);
  } else {
    answers_[method + " " + suffix] = std::move(body);
  }
}

// Takes the first match in key order, not the longest suffix: with both "GET compute" and "GET
// instance/compute" set, a request for /metadata/instance/compute gets the first. The map serves
// both the metadata and the Resource Manager handler, so a suffix must be specific enough to match
// only the intended one. The query is not part of the comparison.
std::optional<std::string> FakeAzure::setAnswer(const httplib::Request& req) const {
  for (const auto& [k, body] : answers_) {
    const size_t sp = k.find(' ');
    if (k.substr(0, sp) == req.method && req.path.ends_with(k.substr(sp + 1))) return body;
  }
  return std::nullopt;
}

// polls and final are copied into an operation when its PUT is answered, so later calls leave
// pending operations as they are. The mode is also read at each poll and shapes that answer, so
// keep it unchanged until a client has finished polling.
void FakeAzure::SetUpdates(Updates mode, int polls, const std::string& final) {
  std::lock_guard lock(mu_);
  updates_ = mode;
  updatePolls_ = polls;
  updateFinal_ = final;
}

// The path is appended starting with a slash, so the origin takes none at its end. An empty string
// goes back to the fake's own address.
void FakeAzure::SetPollOrigin(const std::string& origin) {
  std::lock_guard lock(mu_);
  pollOrigin_ = origin;
}

std::vector<Call> FakeAzure::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// part is searched for anywhere in the path, so "virtualMachines/vm-1" also counts calls for
// vm-10; an empty part matches every path. The query is not searched.
int FakeAzure::Count(const std::string& service, const std::string& method,
                     const std::string& part) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) {
    n += c.Service == service && (method.empty() || c.Method == method) &&
         c.Path.find(part) != std::string::npos;
  }
  return n;
}

// Forgets the recorded calls only; tokens, pending operations and armed failures stay.
void FakeAzure::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::vector<std::string> FakeAzure::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// Runs before any check in the handlers, so refused and failed requests are recorded too. Needs
// mu_ held.
void FakeAzure::record(const std::string& service, const httplib::Request& req) {
  Call call{service, req.method, req.path, req.target, {}, {}, req.body};
  for (const auto& [k, v] : req.params) call.Query.emplace(k, v);
  // Lower-casing lets tests look a header up by one spelling. A header sent twice keeps only the
  // last value, whereas Query keeps repeats.
  for (const auto& [n, v] : req.headers) call.Headers[AsciiLower(n)] = v;
  calls_.push_back(std::move(call));
}

// The checks run from the protocol inward: header, version, armed failure, format, set answer,
// then the VM. Their order decides which error a request with several faults receives.
void FakeAzure::serveMetadata(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  record("metadata", req);
  if (req.get_header_value("Metadata") != "True") {
    Answer(res, 400, {{"error", "Bad request. Required metadata header not specified"}});
    return;
  }
  if (!req.has_param("api-version")) {
    Answer(res, 400,
           {{"error",
             "Bad request. api-version was not specified in the request. For more "
             "information refer to aka.ms/azureimds"},
            {"newest-versions", {"2018-10-01", "2018-04-02", "2018-02-01"}}});
    return;
  }
  // Only requests that passed the two checks above use up a failure. After FailMetadata(2, 429),
  // two such requests get 429 and the third is answered normally.
  if (metadataFailures_ > 0) {
    metadataFailures_--;
    Answer(res, metadataFailureStatus_,
           {{"error", metadataFailureStatus_ == 429 ? "Too many requests" : "Internal error"}});
    return;
  }
  if (req.get_param_value("format") != "json") {
    Answer(res, 400, {{"error", "Bad request. Only the json format is served here"}});
    return;
  }
  // Comes before the VM lookup, so a set body is served even when no VM has been added.
  if (auto body = setAnswer(req)) {
    res.status = 200;
    res.set_content(*body, "application/json; charset=utf-8");
    return;
  }
  // current_ is empty until the first AddVirtualMachine, which leads to the 404.
  auto vm = metadataVMs_.find(current_);
  if (vm == metadataVMs_.end()) {
    Answer(res, 404, {{"error", "Not found"}});
    return;
  }
  const VirtualMachine& v = vm->second;
  if (req.path == "/metadata/instance/compute") {
    Answer(res, 200,
           {{"location", v.Location},
            {"name", v.Name},
            {"offer", "debian-12"},
            {"osType", "Linux"},
            {"placementGroupId", ""},
            {"platformFaultDomain", "0"},
            {"platformUpdateDomain", "0"},
            {"publisher", "Debian"},
            {"resourceGroupName", ResourceGroup()},
            {"sku", "12"},
            {"subscriptionId", SubscriptionID()},
            {"tags", v.MetadataTags},
            {"version", "0.20230612.1409"},
            {"vmId", v.VMID},
            {"vmScaleSetName", v.ScaleSet},
            {"vmSize", "Standard_D2s_v3"},
            {"zone", ""}});
    return;
  }
  if (req.path == "/metadata/instance/network/interface/0/ipv4/ipAddress/0") {
    Answer(res, 200, {{"privateIpAddress", v.PrivateIP}, {"publicIpAddress", v.PublicIP}});
    return;
  }
  Answer(res, 404, {{"error", "Not found"}});
}

// Issues a token for a POST to /<tenant>/oauth2/token. Route, tenant, grant and resource, client
// id and secret are checked in that order, each with its own error, so a test can tell which of
// them the client got wrong.
void FakeAzure::serveLogin(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  record("login", req);
  const std::vector<std::string> seg = Segments(req.path);
  const std::string trace =
      "\r\nTrace ID: 0f5ee0ba-0000-4000-8000-00000000a1b2\r\nTimestamp: "
      "2024-01-01 00:00:00Z";
  if (seg.size() != 3 || seg[1] != "oauth2" || seg[2] != "token" ||
      req.get_param_value("api-version") != "1.0") {
    Answer(res, 404, {{"error", "not_found"}});
    return;
  }
  if (seg[0] != credentials_.TenantID) {
    Answer(res, 400,
           {{"error", "invalid_request"},
            {"error_description", "AADSTS90002: Tenant '" + seg[0] + "' not found." + trace}});
    return;
  }
  // Reading with [] adds an empty string for an absent field, so a missing parameter is compared
  // as "" and needs no separate check.
  auto form = Form(req.body);
  // The resource is compared exactly, its trailing slash included.
  if (form["grant_type"] != "client_credentials" ||
      form["resource"] != "https://management.azure.com/") {
    Answer(res, 400,
           {{"error", "invalid_request"},
            {"error_description",
             "AADSTS900144: The request body must contain the parameter "
             "'grant_type' and a known resource." +
                 trace}});
    return;
  }
  if (form["client_id"] != credentials_.ClientID) {
    Answer(
        res, 400,
        {{"error", "unauthorized_client"},
         {"error_description", "AADSTS700016: Application with identifier '" + form["client_id"] +
                                   "' was not found in the directory '" + seg[0] + "'." + trace}});
    return;
  }
  // A wrong secret answers 401, unlike the 400 of the checks before it.
  if (form["client_secret"] != credentials_.ClientSecret) {
    Answer(res, 401,
           {{"error", "invalid_client"},
            {"error_description",
             "AADSTS7000215: Invalid client secret provided. Ensure the secret being sent in "
             "the request is the client secret value, not the client secret ID, for a secret "
             "added to app '" +
                 form["client_id"] + "'." + trace}});
    return;
  }
  // The counter makes each token distinct. It is shared with the operation ids, so the numbers can
  // have gaps: a token may end in 1, the next operation be op-2 and the next token end in 3.
  tokens_.push_back("eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.fake-arm-" + std::to_string(nextID_++));
  // The lifetimes go out as strings, like the times. With 3599, expires_in is "3599" and
  // expires_on is the current Unix time plus 3599.
  const std::string lifetime = std::to_string(tokenLifetime_);
  Answer(res, 200,
         {{"token_type", "Bearer"},
          {"expires_in", lifetime},
          {"ext_expires_in", lifetime},
          {"expires_on", Epoch(tokenLifetime_)},
          {"not_before", Epoch(0)},
          {"resource", "https://management.azure.com/"},
          {"access_token", tokens_.back()}});
}

// Needs a name that is in disks_, in its stored spelling, since at() throws otherwise; serveArm
// checks this first.
json FakeAzure::diskDocument(const std::string& name) const {
  const Disk& d = disks_.at(name);
  json doc = {{"name", d.Name},
              {"id", diskID(d.Name)},
              {"type", "Microsoft.Compute/disks"},
              {"location", "westeurope"},
              {"sku", {{"name", d.Sku}, {"tier", "Premium"}}},
              {"properties",
               {{"creationData", {{"createOption", "Empty"}}},
                {"diskSizeGB", d.SizeGB},
                {"provisioningState", "Succeeded"}}}};
  // The state is worked out from the VM documents at each read, so it follows every PUT with no
  // second record to keep in step.
  const std::string holder = diskHolder(name);
  doc["properties"]["diskState"] = holder.empty() ? "Unattached" : "Attached";
  if (!holder.empty()) doc["managedBy"] = vms_.at(holder).value("id", "");
  return doc;
}

// Scans the data-disk lists of all VMs and returns the key of the first that has the disk. OS
// disks are not looked at, so they never count as holders.
std::string FakeAzure::diskHolder(const std::string& diskName) const {
  for (const auto& [key, doc] : vms_) {
    for (const json& d : doc["properties"]["storageProfile"]["dataDisks"]) {
      if (EqualFold(d.value("name", ""), diskName)) return key;
    }
  }
  return "";
}

// Checks the whole body before touching the stored document, so a refused PUT changes nothing. The
// key must already be in vms_; serveArm makes sure of that.
bool FakeAzure::applyVM(const std::string& key, const json& body, httplib::Response& res) {
  // This also catches a body that is not JSON, because serveArm parses without exceptions and
  // passes on a discarded value, which is not an object.
  if (!body.is_object()) {
    ArmError(res, 400, "InvalidRequestContent", "The request content was invalid.");
    return false;
  }
  // Required even though the VM already has a location: leaving it out is refused, not treated as
  // unchanged.
  if (!body.contains("location")) {
    ArmError(res, 400, "LocationRequired",
             "The location property is required for this definition.");
    return false;
  }
  json incoming = body;
  // Null means the request has no data-disk list and the present one stays. An empty list is
  // different: it is applied and detaches every data disk.
  const json* disks = nullptr;
  if (incoming.contains("properties") && incoming["properties"].contains("storageProfile") &&
      incoming["properties"]["storageProfile"].contains("dataDisks")) {
    disks = &incoming["properties"]["storageProfile"]["dataDisks"];
  }
  json normalised = json::array();
  if (disks != nullptr) {
    if (!disks->is_array()) {
      ArmError(res, 400, "InvalidRequestContent", "dataDisks must be a list.");
      return false;
    }
    // Holds the LUNs seen in this request, to find one used twice. LUNs of the present list do not
    // matter, as the new list replaces it.
    std::map<int, std::string> luns;
    for (const json& d : *disks) {
      if (!d.is_object() || !d.contains("lun") || !d["lun"].is_number_integer()) {
        ArmError(res, 400, "InvalidParameter", "Required parameter 'dataDisk.lun' is missing.");
        return false;
      }
      const int lun = d["lun"].get<int>();
      std::string id;
      if (d.contains("managedDisk") && d["managedDisk"].is_object()) {
        id = d["managedDisk"].value("id", "");
      }
      // Both sides are lower-cased for the comparison only. Lower-casing keeps the length, so the
      // prefix size also cuts the id as sent, and the name keeps the client's spelling for error
      // texts.
      const std::string prefix = AsciiLower(diskID(""));
      if (!AsciiLower(id).starts_with(prefix)) {
        ArmError(res, 400, "InvalidParameter", "Managed disk id '" + id + "' is not valid.");
        return false;
      }
      std::string name = id.substr(prefix.size());
      auto disk = disks_.end();
      // The map is ordered by exact spelling, so a lookup regardless of case has to walk it.
      // "DATA-1" finds "data-1", and the stored spelling is used from then on.
      for (auto it = disks_.begin(); it != disks_.end(); ++it) {
        if (EqualFold(it->first, name)) disk = it;
      }
      if (disk == disks_.end()) {
        ArmError(res, 404, "NotFound", "Disk " + name + " is not found.");
        return false;
      }
      name = disk->first;
      if (luns.count(lun) != 0) {
        ArmError(res, 409, "InvalidParameter",
                 "A disk at LUN " + std::to_string(lun) + " already exists.");
        return false;
      }
      luns[lun] = name;
      const std::string holder = diskHolder(name);
      // A disk this VM already holds is accepted, as a client changing the list sends back the
      // disks it wants to keep. One held by another VM is a conflict.
      if (!holder.empty() && holder != key) {
        ArmError(res, 409, "Conflict",
                 "Disk '" + name + "' is already attached to VM '" +
                     vms_.at(holder).value("id", "") + "'.");
        return false;
      }
      // The entry is built anew: id, name, SKU and size come from the disk record whatever the
      // request said, and fields not named here are dropped. Caching becomes "None" when left out,
      // even if the disk was attached with another value.
      normalised.push_back(
          {{"lun", lun},
           {"name", name},
           {"createOption", d.value("createOption", "Attach")},
           {"caching", d.value("caching", "None")},
           {"managedDisk", {{"storageAccountType", disk->second.Sku}, {"id", diskID(name)}}},
           {"diskSizeGB", disk->second.SizeGB}});
    }
  }
  json& doc = vms_.at(key);
  // What a PUT leaves out stays as it was; a data-disk list given replaces
  // the present one, so that a disk left out is detached.
  incoming.erase("id");
  incoming.erase("name");
  // A JSON merge patch goes through objects member by member, removes a member given as null and
  // replaces arrays whole. It therefore copies in the data-disk list as sent, and the normalised
  // list must be stored after it.
  doc.merge_patch(incoming);
  if (disks != nullptr) doc["properties"]["storageProfile"]["dataDisks"] = normalised;
  return true;
}

// The change is already in vms_ at this point. In the long-running modes a GET shows the new disks
// before the operation ends, and also when it ends in "Failed". doc is a copy, so the "Updating"
// set below appears in this answer only.
void FakeAzure::answerUpdate(const std::string& key, httplib::Response& res) {
  json doc = vms_.at(key);
  if (updates_ == Updates::kSync) {
    Answer(res, 200, doc);
    return;
  }
  const std::string id = "op-" + std::to_string(nextID_++);
  operations_[id] = {updatePolls_, updateFinal_};
  const std::string origin =
      pollOrigin_.empty() ? "http://127.0.0.1:" + std::to_string(arm_.port) : pollOrigin_;
  const std::string url = origin + "/subscriptions/" + SubscriptionID() +
                          "/providers/Microsoft.Compute/locations/westeurope/operations/" + id;
  if (updates_ == Updates::kAsyncOperation) {
    doc["properties"]["provisioningState"] = "Updating";
    res.set_header("Azure-AsyncOperation", url + "?api-version=2018-06-01");
    Answer(res, 201, doc);
    return;
  }
  // This mode answers without a body; the client has only the header to follow.
  res.set_header("Location", url + "?monitor=true&api-version=2018-06-01");
  res.status = 202;
}

// Counts down, then gives the outcome. With polls at 2, the first two reads are pending and the
// third has the result; with 0 the first read has it. The operation is not removed, so further
// reads repeat the outcome.
void FakeAzure::serveOperation(const std::string& id, httplib::Response& res) {
  auto op = operations_.find(id);
  if (op == operations_.end()) {
    ArmError(res, 404, "NotFound", "The operation " + id + " was not found.");
    return;
  }
  // With Location the HTTP status itself tells progress: 202 while pending, then 200 or 409. With
  // Azure-AsyncOperation every answer is 200 and the status field in the body tells it, even for a
  // failure.
  const bool monitor = updates_ == Updates::kLocation;
  if (op->second.polls > 0) {
    op->second.polls--;
    if (monitor) {
      res.status = 202;
    } else {
      Answer(res, 200,
             {{"startTime", "2024-01-01T00:00:00Z"}, {"status", "InProgress"}, {"name", id}});
    }
    return;
  }
  const std::string final = op->second.final;
  if (final == "Succeeded") {
    if (monitor) {
      res.status = 200;
    } else {
      Answer(res, 200,
             {{"startTime", "2024-01-01T00:00:00Z"},
              {"endTime", "2024-01-01T00:01:00Z"},
              {"status", "Succeeded"},
              {"name", id}});
    }
    return;
  }
  // Any final state other than "Succeeded" ends up here, and its text goes into the message.
  const json error = {{"code", "AttachDiskWhileBeingDetached"},
                      {"message", "Cannot attach data disk to the VM: the operation " + final}};
  if (monitor) {
    Answer(res, 409, {{"error", error}});
  } else {
    Answer(res, 200,
           {{"startTime", "2024-01-01T00:00:00Z"},
            {"endTime", "2024-01-01T00:01:00Z"},
            {"status", final},
            {"error", error},
            {"name", id}});
  }
}

void FakeAzure::SetStorageAccountKeys(const std::string& account, nlohmann::json keys) {
  std::lock_guard lock(mu_);
  storageKeys_[account] = std::move(keys);
}

// subscriptions/<id>/resourceGroups/<group>/providers/Microsoft.Storage/
// storageAccounts/<account>/listKeys; called with mu_ held.
void FakeAzure::serveStorage(const std::vector<std::string>& seg, const httplib::Request& req,
                             httplib::Response& res) {
  // Storage calls have an API version of their own, which is why serveArm branches here before its
  // compute version check. The caller guarantees nine segments, so the indexes below need no size
  // check.
  if (req.get_param_value("api-version") != "2021-09-01") {
    ArmError(res, 400, "InvalidApiVersionParameter",
             "The api-version '" + req.get_param_value("api-version") + "' is invalid.");
    return;
  }
  if (seg[0] != "subscriptions" || seg[1] != SubscriptionID()) {
    ArmError(res, 404, "SubscriptionNotFound", "The subscription could not be found.");
    return;
  }
  if (seg[2] != "resourceGroups" || !EqualFold(seg[3], ResourceGroup())) {
    ArmError(res, 404, "ResourceGroupNotFound",
             "Resource group '" + seg[3] + "' could not be found.");
    return;
  }
  auto keys = storageKeys_.find(seg[7]);
  if (seg[6] != "storageAccounts" || seg[8] != "listKeys" || req.method != "POST" ||
      keys == storageKeys_.end()) {
    ArmError(res, 404, "ResourceNotFound",
             "The Resource 'Microsoft.Storage/storageAccounts/" + seg[7] +
                 "' under resource group '" + seg[3] + "' was not found.");
    return;
  }
  json answer = json::object();
  // A null entry still counts as a known account but answers {}, without the keys member.
  if (!keys->second.is_null()) answer["keys"] = keys->second;
  Answer(res, 200, answer);
}

// The token is checked first, then armed failures, set answers and the routes. A request without a
// valid token therefore uses up no failure, while failures and set answers apply to any path, even
// one with no route or a wrong api-version.
void FakeAzure::serveArm(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  record("arm", req);
  const std::string auth = req.get_header_value("Authorization");
  bool known = false;
  for (const std::string& t : tokens_) known = known || auth == "Bearer " + t;
  if (!known) {
    ArmError(res, 401, auth.empty() ? "AuthenticationFailed" : "InvalidAuthenticationToken",
             auth.empty() ? "Authentication failed. The 'Authorization' header is missing."
                          : "The access token is invalid.");
    return;
  }
  // Takes the first match in key order that has a count left. Used-up entries stay in the map and
  // are passed over, so a second matching failure takes its turn after the first.
  for (auto& [k, f] : armFailures_) {
    const size_t sp = k.find(' ');
    if (f.count > 0 && k.substr(0, sp) == req.method && req.path.ends_with(k.substr(sp + 1))) {
      f.count--;
      // Only throttling carries a wait, of two seconds, for the client to honour.
      if (f.status == 429) res.set_header("Retry-After", "2");
      ArmError(res, f.status, f.code, f.message);
      return;
    }
  }
  if (auto body = setAnswer(req)) {
    res.status = 200;
    res.set_content(*body, "application/json; charset=utf-8");
    return;
  }
  if (const std::vector<std::string> seg = Segments(req.path);
      seg.size() == 9 && seg[4] == "providers" && seg[5] == "Microsoft.Storage") {
    serveStorage(seg, req, res);
    return;
  }
  if (req.get_param_value("api-version") != "2018-06-01") {
    ArmError(res, 400, "InvalidApiVersionParameter",
             "The api-version '" + req.get_param_value("api-version") + "' is invalid.");
    return;
  }
  const std::vector<std::string> seg = Segments(req.path);
  if (seg.size() < 2 || seg[0] != "subscriptions" || seg[1] != SubscriptionID()) {
    ArmError(res, 404, "SubscriptionNotFound", "The subscription could not be found.");
    return;
  }
  // The poll path from answerUpdate: subscriptions, id, providers, Microsoft.Compute, locations,
  // region, operations, op id. It names no resource group, so it must be matched before the group
  // checks below.
  if (seg.size() == 8 && seg[2] == "providers" && seg[4] == "locations" && seg[6] == "operations" &&
      req.method == "GET") {
    serveOperation(seg[7], res);
    return;
  }
  // The size test comes first so that the segments up to index 7 can be read here and below.
  if (seg.size() < 8 || seg[2] != "resourceGroups" || seg[4] != "providers" ||
      seg[5] != "Microsoft.Compute") {
    ArmError(res, 404, "NotFound", "No route for " + req.path);
    return;
  }
  if (!EqualFold(seg[3], ResourceGroup())) {
    ArmError(res, 404, "ResourceGroupNotFound",
             "Resource group '" + seg[3] + "' could not be found.");
    return;
  }
  const std::string& kind = seg[6];
  const std::string& name = seg[7];
  auto notFound = [&](const std::string& type) {
    ArmError(res, 404, "ResourceNotFound",
             "The Resource 'Microsoft.Compute/" + type + "/" + name + "' under resource group '" +
                 seg[3] + "' was not found.");
  };
  // Disks can only be read here. Another method on a disk falls through to the "No route" answer,
  // and the name must match the stored spelling.
  if (kind == "disks" && seg.size() == 8 && req.method == "GET") {
    if (disks_.count(name) == 0) return notFound("disks");
    Answer(res, 200, diskDocument(name));
    return;
  }
  // Turns the path into a key of vms_. A standalone VM has eight segments and uses its name; a
  // scale-set VM has ten, so .../virtualMachineScaleSets/pool/virtualMachines/3 becomes "pool/3".
  std::string key;
  if (kind == "virtualMachines" && seg.size() == 8) {
    key = name;
  } else if (kind == "virtualMachineScaleSets" && seg.size() == 8 && req.method == "GET") {
    auto ss = scaleSets_.find(name);
    if (ss == scaleSets_.end()) return notFound("virtualMachineScaleSets");
    Answer(res, 200, ss->second);
    return;
  } else if (kind == "virtualMachineScaleSets" && seg.size() == 10 &&
             EqualFold(seg[8], "virtualMachines")) {
    key = name + "/" + seg[9];
  } else {
    ArmError(res, 404, "NotFound", "No route for " + req.path);
    return;
  }
  auto vm = vms_.find(key);
  // Applies to PUT as well: it updates a VM added by the test but does not create one.
  if (vm == vms_.end()) return notFound(kind);
  if (req.method == "GET") {
    // Works on a copy, so the instance view is part of this answer only and does not enter the
    // stored document.
    json doc = vm->second;
    if (req.get_param_value("$expand") == "instanceView") {
      doc["properties"]["instanceView"] = {
          {"statuses", json::array({{{"code", "PowerState/running"}, {"level", "Info"}}})}};
    }
    Answer(res, 200, doc);
    return;
  }
  if (req.method == "PUT") {
    // With exceptions off, a malformed body gives a discarded value, which applyVM turns into a
    // 400.
    const json body = json::parse(req.body, nullptr, false);
    if (!applyVM(key, body, res)) return;
    answerUpdate(key, res);
    return;
  }
  ArmError(res, 405, "MethodNotAllowed", "The method is not allowed.");
}

}  // namespace nuvra::fake_azure
