/*
 * Runs three local HTTP servers that answer as instance metadata, EC2 and ECR from one set of
 * in-memory state. A test fills that state through the setters, points its client at the URLs, and
 * reads the outcome back through the getters and the call log. Each handler holds the one mutex
 * for its whole run, logs the request first and only then judges it, so refused requests are
 * counted too. EC2 and ECR requests next pass the signature check and then any scripted failure
 * before an answer is built. The helpers called by the handlers take no lock themselves, and since
 * the mutex is not recursive they must not call the public methods.
 */
#include "testing/fake-aws/fake_aws.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/strings.h"
#include "platform/awsapi/service.h"
#include "platform/awsapi/sigv4.h"
#include "platform/xml/xml.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_aws {
namespace {

constexpr const char* kXmlns = "http://ec2.amazonaws.com/doc/2016-11-15/";

// Undoes percent-encoding, so "%2F" becomes "/". A percent sign without two hex digits after it is
// kept as it is. plusIsSpace is for form and query text; in a path a plus sign stands for itself.
std::string Decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound i + 2 < size keeps both digits inside the text, and the hex test means stoi cannot
    // throw. The casts are needed because isxdigit is undefined for negative char values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" inside a value does not separate anything.
// Order and repeated names are kept: "a=1&&b" gives {a, 1} and {b, ""}.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    const size_t amp = s.find('&');
    std::string_view item = s.substr(0, amp);
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would not end.
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first "=" separates, so a value may contain more of them, as base64 padding does.
    // Without one the whole item is the name and the value is empty.
    const size_t eq = item.find('=');
    out.emplace_back(Decode(item.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : Decode(item.substr(eq + 1), true));
  }
  return out;
}

// Escapes the value but not the name, so names must be valid XML element names already. Nested
// markup has to be joined by hand, since passing it here would escape its tags.
std::string El(const std::string& name, const std::string& value) {
  return "<" + name + ">" + xml::Escape(value) + "</" + name + ">";
}

std::string TagSet(const std::vector<Tag>& tags) {
  std::string out = "<tagSet>";
  for (const Tag& t : tags) out += "<item>" + El("key", t.Key) + El("value", t.Value) + "</item>";
  return out + "</tagSet>";
}

// Code and message go through El, which matters because messages quote ids and action names taken
// from the request.
std::string Ec2Error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error>" +
         El("Code", code) + El("Message", message) +
         "</Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID></Response>";
}

std::string JsonError(const std::string& code, const std::string& message) {
  return nlohmann::json{{"__type", code}, {"message", message}}.dump();
}

// Writes status and body together in the wire form of the calling service: JSON for ECR, XML for
// EC2. It does not stop the handler, so the caller must return afterwards.
void Refuse(httplib::Response& res, bool json, int status, const std::string& code,
            const std::string& message) {
  res.status = status;
  if (json) {
    res.set_content(JsonError(code, message), "application/x-amz-json-1.1");
  } else {
    res.set_content(Ec2Error(code, message), "text/xml;charset=UTF-8");
  }
}

// The values of "<prefix>.1", "<prefix>.2", ... in order.
std::vector<std::string> List(const std::map<std::string, std::string>& p,
                              const std::string& prefix) {
  // Numbering starts at 1 and the first gap ends the list: with "VolumeId.1" and "VolumeId.3" only
  // the first value is returned. An absent prefix gives an empty list.
  std::vector<std::string> out;
  for (int i = 1;; ++i) {
    auto it = p.find(prefix + "." + std::to_string(i));
    if (it == p.end()) return out;
    out.push_back(it->second);
  }
}

struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

// Collects numbered filters until a "Filter.N.Name" is missing. "Filter.1.Name=tag:Name" with
// "Filter.1.Value.1=data" becomes {"tag:Name", {"data"}}. A filter without values is kept with an
// empty list, which no resource can match where the filter is applied.
std::vector<Filter> Filters(const std::map<std::string, std::string>& p) {
  std::vector<Filter> out;
  for (int i = 1;; ++i) {
    const std::string prefix = "Filter." + std::to_string(i);
    auto name = p.find(prefix + ".Name");
    if (name == p.end()) return out;
    out.push_back({name->second, List(p, prefix + ".Value")});
  }
}

// True when a tag with this key has one of the values, compared exactly. An empty value list gives
// false even if the key is present.
bool HasTag(const std::vector<Tag>& tags, const std::string& key,
            const std::vector<std::string>& values) {
  for (const Tag& t : tags) {
    if (t.Key != key) continue;
    for (const auto& v : values) {
      if (v == t.Value) return true;
    }
  }
  return false;
}

// Renders the volume as it stands, without moving any state; DescribeVolumes calls Advance first.
// Size, type and times are constants because Volume has no fields for them.
std::string VolumeXml(const Volume& v) {
  std::string out = "<item>" + El("volumeId", v.VolumeID) + El("size", "8") + El("snapshotId", "") +
                    El("availabilityZone", v.AvailabilityZone) + El("status", v.State) +
                    El("createTime", "2020-01-01T00:00:00.000Z") + "<attachmentSet>";
  for (const Attachment& a : v.Attachments) {
    out += "<item>" + El("volumeId", v.VolumeID) + El("instanceId", a.InstanceID) +
           El("device", a.Device) + El("status", a.State) +
           El("attachTime", "2020-01-01T00:00:00.000Z") + El("deleteOnTermination", "false") +
           "</item>";
  }
  out += "</attachmentSet>" + TagSet(v.Tags) + El("volumeType", "gp3") + El("encrypted", "false") +
         "</item>";
  return out;
}

// Moves the scripted attachment states on by one description.
void Advance(Volume& v) {
  // The survivors are gathered in a new list because a finished detach drops its entry, and
  // erasing from the vector during the range loop would invalidate the iteration.
  std::vector<Attachment> kept;
  for (Attachment a : v.Attachments) {
    // Counting down comes before the state tests, so a count of 1 completes in this very
    // description, while 2 shows the old state once more. A count of -1 passes neither test and
    // stays put for good.
    if (a.DescribesLeft > 0) --a.DescribesLeft;
    if (a.DescribesLeft == 0 && a.State == "attaching") a.State = "attached";
    if (a.DescribesLeft == 0 && a.State == "detaching") continue;
    kept.push_back(a);
  }
  v.Attachments = kept;
  // Losing the last attachment frees the volume for AttachVolume. Only "in-use" is changed, so
  // another state set through PutVolume survives.
  if (v.Attachments.empty() && v.State == "in-use") v.State = "available";
}

}  // namespace

FakeAWS::FakeAWS() {
  // Goes through pointers because a Listener owns its server through a unique_ptr and cannot be
  // copied into the list.
  for (Listener* l : {&metadata_, &ec2_, &ecr_}) l->server = std::make_unique<httplib::Server>();
  auto meta = [this](const httplib::Request& q, httplib::Response& r) { serveMetadata(q, r); };
  metadata_.server->Get(".*", meta);
  metadata_.server->Put(".*", meta);
  ec2_.server->Post(".*",
                    [this](const httplib::Request& q, httplib::Response& r) { serveEC2(q, r); });
  ecr_.server->Post(".*",
                    [this](const httplib::Request& q, httplib::Response& r) { serveECR(q, r); });
  // Listening begins last, once the servers exist and their routes are registered, since a request
  // may arrive as soon as a port is open. The handlers capture this, which is why the object can
  // be neither copied nor moved.
  for (Listener* l : {&metadata_, &ec2_, &ecr_}) start(*l);
}

// Stops each server and waits for its serving task. The mutex and the state are declared after the
// listeners and so are destroyed before them; a handler still running then would use dead members.
FakeAWS::~FakeAWS() {
  for (Listener* l : {&metadata_, &ec2_, &ecr_}) {
    l->server->stop();
    // A future that was never given a task is not valid, and waiting on it would be undefined.
    if (l->serving.valid()) l->serving.wait();
  }
}

// The port becomes known only here, so the URL methods give a usable address once the constructor
// is done.
void FakeAWS::start(Listener& l) { l.port = testutil::ServeOnLoopback(*l.server, l.serving); }

std::string FakeAWS::MetadataURL() const {
  return "http://127.0.0.1:" + std::to_string(metadata_.port);
}
std::string FakeAWS::EC2URL() const { return "http://127.0.0.1:" + std::to_string(ec2_.port); }
std::string FakeAWS::ECRURL() const { return "http://127.0.0.1:" + std::to_string(ecr_.port); }

// Replaces the whole instance, so a test changing one field should start from GetInstance. The
// next request sees the new values.
void FakeAWS::SetInstance(Instance instance) {
  std::lock_guard lock(mu_);
  instance_ = std::move(instance);
}
Instance FakeAWS::GetInstance() const {
  std::lock_guard lock(mu_);
  return instance_;
}
// Inserts or replaces by volume id. Reading the id in the same statement as the move works because
// std::move is only a cast; the contents move when the assignment runs, after the key was used.
void FakeAWS::PutVolume(Volume volume) {
  std::lock_guard lock(mu_);
  volumes_[volume.VolumeID] = std::move(volume);
}
// Returns a copy taken under the lock, so later requests do not change what the caller holds.
// Reading this way does not count as a description and leaves attachment states alone.
std::optional<Volume> FakeAWS::GetVolume(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = volumes_.find(id);
  if (it == volumes_.end()) return std::nullopt;
  return it->second;
}
void FakeAWS::RemoveVolume(const std::string& id) {
  std::lock_guard lock(mu_);
  volumes_.erase(id);
}
void FakeAWS::PutAddress(Address address) {
  std::lock_guard lock(mu_);
  addresses_[address.PublicIP] = std::move(address);
}
std::optional<Address> FakeAWS::GetAddress(const std::string& publicIP) const {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(publicIP);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}
void FakeAWS::PutNetworkInterface(NetworkInterface ni) {
  std::lock_guard lock(mu_);
  interfaces_[ni.NetworkInterfaceID] = std::move(ni);
}
std::optional<NetworkInterface> FakeAWS::GetNetworkInterface(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = interfaces_.find(id);
  if (it == interfaces_.end()) return std::nullopt;
  return it->second;
}
// Empty until a ModifyInstanceAttribute request succeeds, which lets a test tell "never set" from
// "set to false".
std::optional<bool> FakeAWS::SourceDestCheck() const {
  std::lock_guard lock(mu_);
  return sourceDestCheck_;
}
void FakeAWS::SetTokenStatus(int status) {
  std::lock_guard lock(mu_);
  tokenStatus_ = status;
}
// Replaces the previous role completely. An empty name hides the credential paths, and an empty
// access key id keeps the role's keys from being matched in verify.
void FakeAWS::SetRole(const std::string& name, const Keys& keys, const std::string& token,
                      const std::string& expiration) {
  std::lock_guard lock(mu_);
  roleName_ = name;
  roleKeys_ = keys;
  roleToken_ = token;
  roleExpiration_ = expiration;
}
void FakeAWS::AcceptKeys(const Keys& keys) {
  std::lock_guard lock(mu_);
  keys_.push_back(keys);
}
// Replaces what was scripted for this action before, rather than adding to it. The key is the
// action name alone, without the service.
void FakeAWS::FailNext(const std::string& action, int count, int status, const std::string& code,
                       const std::string& message) {
  std::lock_guard lock(mu_);
  failures_[action] = {count, status, code, message};
}
void FakeAWS::AssociateWithoutID(int count) {
  std::lock_guard lock(mu_);
  associateWithoutID_ = count;
}
// Each call sets all three values, so calling again without noData brings the records back.
void FakeAWS::SetEcrToken(const std::string& token, double expiresAt, bool noData) {
  std::lock_guard lock(mu_);
  ecrToken_ = token;
  ecrExpiresAt_ = expiresAt;
  ecrNoData_ = noData;
}
std::vector<Call> FakeAWS::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
// Counts requests as they arrived, including refused and failed ones; each comparison adds 0 or 1.
// For the metadata service the action is the path, so token requests are counted under
// "/latest/api/token".
int FakeAWS::Count(const std::string& service, const std::string& action) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) n += c.Service == service && c.Action == action;
  return n;
}
// Forgets the log only. Session tokens already issued keep working and scripted failures stay
// armed.
void FakeAWS::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}
std::vector<std::string> FakeAWS::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void FakeAWS::serveMetadata(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  Call call{"metadata", req.path, req.method, {}, req.body, {}};
  // Lower-case names let tests look headers up without knowing how the client spelled them. If a
  // header is repeated, the last value seen stays.
  for (const auto& [n, v] : req.headers) call.Headers[AsciiLower(n)] = v;
  calls_.push_back(call);

  if (req.method == "PUT") {
    if (req.path != "/latest/api/token") {
      res.status = 405;
      return;
    }
    if (tokenStatus_ != 200) {
      res.status = tokenStatus_;
      return;
    }
    // The lifetime header must be present, but its value is not used: issued tokens stay valid as
    // long as this object lives.
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    // The counter makes each token distinct. It is shared with association ids, so a token ending
    // in "1==" may be followed by "eipassoc-2"; tests should not expect either series to be
    // without gaps.
    tokens_.push_back("AQAEAfaketoken" + std::to_string(nextID_++) + "==");
    res.set_content(tokens_.back(), "text/plain");
    return;
  }
  // With any other token status, reads skip this check and need no token, which is how a client's
  // fallback to plain reads can be tested.
  if (tokenStatus_ == 200) {
    const std::string token = req.get_header_value("X-aws-ec2-metadata-token");
    bool known = false;
    for (const auto& t : tokens_) known = known || t == token;
    if (!known) {
      res.status = 401;
      return;
    }
  }
  const Instance& in = instance_;
  // The table is rebuilt for each read, so it reflects the setters at once. Optional values are
  // entered only when set, which turns a missing address or role into a 404 rather than an empty
  // answer.
  std::map<std::string, std::string> keys = {
      {"/latest/meta-data/mac", in.Mac},
      {"/latest/meta-data/instance-id", in.InstanceID},
      {"/latest/meta-data/placement/availability-zone", in.AvailabilityZone},
  };
  if (!in.PrivateIP.empty()) keys["/latest/meta-data/local-ipv4"] = in.PrivateIP;
  if (!in.PublicIP.empty()) keys["/latest/meta-data/public-ipv4"] = in.PublicIP;
  if (!roleName_.empty()) {
    keys["/latest/meta-data/iam/security-credentials/"] = roleName_;
    keys["/latest/meta-data/iam/security-credentials/" + roleName_] = nlohmann::json{
        {"Code", "Success"},
        {"LastUpdated", "2024-01-01T00:00:00Z"},
        {"Type", "AWS-HMAC"},
        {"AccessKeyId", roleKeys_.AccessKeyID},
        {"SecretAccessKey", roleKeys_.SecretAccessKey},
        {"Token", roleToken_},
        {"Expiration", roleExpiration_}}.dump(2);
  }
  keys["/latest/dynamic/instance-identity/document"] = nlohmann::json{
      {"accountId", in.AccountID},
      {"architecture", "x86_64"},
      {"availabilityZone", in.AvailabilityZone},
      {"billingProducts", nullptr},
      {"devpayProductCodes", nullptr},
      {"marketplaceProductCodes", nullptr},
      {"imageId", "ami-0123456789abcdef0"},
      {"instanceId", in.InstanceID},
      {"instanceType", "m5.large"},
      {"kernelId", nullptr},
      {"pendingTime", "2024-01-01T00:00:00Z"},
      {"privateIp", in.PrivateIP},
      {"ramdiskId", nullptr},
      {"region", in.Region},
      {"version", "2017-09-30"}}.dump(2);
  // Paths must match exactly; the role list, for example, is found only with its trailing slash.
  auto it = keys.find(req.path);
  if (it == keys.end()) {
    res.status = 404;
    res.set_content(
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<title>404 - Not Found</title>",
        "text/html");
    return;
  }
  res.set_content(it->second, "text/plain");
}

// Recomputes the signature from the received request with the secret of the named key and compares
// it with the one sent. The caller holds mu_ and must return at once on false, because the refusal
// is already written.
bool FakeAWS::verify(const httplib::Request& req, const std::string& service,
                     const std::string& action, httplib::Response& res, bool json) {
  const std::string auth = req.get_header_value("Authorization");
  // Cuts one value out of the header, up to the next comma. For the last field find returns npos,
  // and the huge length that results is clipped by substr to the end of the text. A missing field
  // gives "".
  auto field = [&auth](const std::string& name) -> std::string {
    const size_t at = auth.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    return auth.substr(from, auth.find(',', from) - from);
  };
  const std::string credential = field("Credential");
  std::vector<std::string> scope;
  std::stringstream ss(credential);
  for (std::string part; std::getline(ss, part, '/');) scope.push_back(part);
  // The credential reads key/date/region/service/terminator, as in
  // "AKID/20240101/us-east-1/ec2/aws4_request", so index 3 is the service and index 2 the region.
  // The size test must come before scope[3] is read.
  if (!auth.starts_with("AWS4-HMAC-SHA256 ") || scope.size() != 5 || scope[3] != service) {
    Refuse(res, json, 403, "IncompleteSignature", "bad Authorization header for " + action);
    return false;
  }
  std::optional<Keys> keys;
  for (const Keys& k : keys_) {
    // There is no break, so if the same key id was accepted twice, the later secret counts.
    if (k.AccessKeyID == scope[0]) keys = k;
  }
  // The role's keys take precedence over accepted keys with the same id, and they are valid only
  // together with the role's session token.
  if (!roleKeys_.AccessKeyID.empty() && roleKeys_.AccessKeyID == scope[0]) {
    keys = roleKeys_;
    if (req.get_header_value("X-Amz-Security-Token") != roleToken_) {
      Refuse(res, json, 403, "InvalidClientTokenId",
             "The security token included in the request is invalid.");
      return false;
    }
  }
  if (!keys) {
    Refuse(res, json, 401, "AuthFailure",
           "AWS was not able to validate the provided access credentials");
    return false;
  }
  // The signature over what actually arrived.
  awsapi::SigningRequest s;
  s.Method = req.method;
  s.Host = req.get_header_value("Host");
  // Path and query are taken from the raw target and decoded separately, because a plus sign means
  // a space only in the query. Without a "?" substr gets npos and returns the whole target.
  const size_t q = req.target.find('?');
  s.Path = Decode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) s.Query = ParsePairs(std::string_view(req.target).substr(q + 1));
  s.Body = req.body;
  std::stringstream names(field("SignedHeaders"));
  for (std::string name; std::getline(names, name, ';');) {
    // These three reach SignV4 by other ways: the host through s.Host, the date as the signing
    // time and the token in the credentials. The remaining signed headers must be passed on, or
    // the result would differ from the client's.
    if (name == "host" || name == "x-amz-date" || name == "x-amz-security-token") continue;
    s.Headers.push_back({name, req.get_header_value(name.c_str())});
  }
  const std::string date = req.get_header_value("X-Amz-Date");
  std::tm tm{};
  if (::strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) {
    Refuse(res, json, 403, "IncompleteSignature", "no X-Amz-Date");
    return false;
  }
  awsapi::Credentials c{
      keys->AccessKeyID, keys->SecretAccessKey, req.get_header_value("X-Amz-Security-Token"), {}};
  // The date text is in UTC, hence timegm; mktime would shift it by the local zone. Using the
  // request's own time and region reproduces the client's input.
  const auto sig = awsapi::SignV4(s, c, scope[2], service,
                                  std::chrono::system_clock::from_time_t(::timegm(&tm)));
  if (sig.Value != field("Signature")) {
    Refuse(res, json, 403, "SignatureDoesNotMatch",
           "The request signature we calculated does not match the signature you provided.");
    return false;
  }
  return true;
}

// Uses up one scripted failure if any is left. After FailNext with a count of 2, two calls fail
// and the third goes through; the spent entry stays at 0. It runs after verify, so a badly signed
// request does not consume one.
bool FakeAWS::scriptedFailure(const std::string& action, httplib::Response& res, bool json) {
  auto it = failures_.find(action);
  if (it == failures_.end() || it->second.count <= 0) return false;
  --it->second.count;
  Refuse(res, json, it->second.status, it->second.code, it->second.message);
  return true;
}

void FakeAWS::serveEC2(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> params;
  // A repeated parameter name keeps its last value. Indexing "Action" afterwards adds an empty
  // entry when it is missing, which then shows in the logged parameters.
  for (auto& [n, v] : ParsePairs(req.body)) params[n] = v;
  const std::string action = params["Action"];
  Call call{"ec2", action, req.method, params, req.body, {}};
  for (const auto& [n, v] : req.headers) call.Headers[AsciiLower(n)] = v;
  calls_.push_back(call);
  if (!verify(req, "ec2", action, res, false)) return;
  if (params["Version"] != "2016-11-15") {
    Refuse(res, false, 400, "InvalidParameterValue", "unexpected API version");
    return;
  }
  if (scriptedFailure(action, res, false)) return;
  const std::string body = ec2Action(action, params, res);
  // A failed action has already set its status and error body through Refuse, and its empty return
  // value must not replace them. Unknown actions fail as well, so only known names become part of
  // the element name below.
  if (res.status < 400) {
    res.status = 200;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + action + "Response xmlns=\"" +
                        kXmlns + "\">" + El("requestId", "59dbff89-35bd-4eac-99ed-be587EXAMPLE") +
                        body + "</" + action + "Response>",
                    "text/xml;charset=UTF-8");
  }
}

// Returns the inner XML of the answer, which serveEC2 wraps, or "" after writing an error. Runs
// under the caller's lock and changes the stored resources directly, so effects are visible to the
// getters afterwards.
std::string FakeAWS::ec2Action(const std::string& action,
                               const std::map<std::string, std::string>& p,
                               httplib::Response& res) {
  auto get = [&p](const std::string& k) {
    auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  auto fail = [&res](const std::string& code, const std::string& message) {
    Refuse(res, false, 400, code, message);
    return std::string();
  };
  if (action == "DescribeInstances") {
    const std::vector<std::string> ids = List(p, "InstanceId");
    const Instance& in = instance_;
    std::string out = "<reservationSet>";
    // There is a single instance, so it is the answer when no id is given or when its own id is
    // the only one.
    if (ids.empty() || (ids.size() == 1 && ids[0] == in.InstanceID)) {
      out += "<item>" + El("reservationId", "r-1234567890abcdef0") + El("ownerId", in.AccountID) +
             "<groupSet/><instancesSet><item>" + El("instanceId", in.InstanceID) +
             El("imageId", "ami-0123456789abcdef0") +
             "<instanceState><code>16</code><name>running</name></instanceState>" +
             El("privateDnsName", in.PrivateDNSName) + El("instanceType", "m5.large") +
             "<placement>" + El("availabilityZone", in.AvailabilityZone) +
             "<groupName/><tenancy>default</tenancy></placement>" +
             El("privateIpAddress", in.PrivateIP) + El("sourceDestCheck", "true") +
             El("rootDeviceType", "ebs") + El("rootDeviceName", "/dev/xvda") +
             "<blockDeviceMapping>";
      for (const auto& [device, volume] : in.BlockDevices) {
        out += "<item>" + El("deviceName", device) + "<ebs>" + El("volumeId", volume) +
               El("status", "attached") + El("attachTime", "2020-01-01T00:00:00.000Z") +
               El("deleteOnTermination", "false") + "</ebs></item>";
      }
      out += "</blockDeviceMapping>" + TagSet(in.Tags) + "</item></instancesSet></item>";
    } else {
      return fail("InvalidInstanceID.NotFound", "The instance ID '" + ids[0] + "' does not exist");
    }
    return out + "</reservationSet>";
  }
  if (action == "ModifyInstanceAttribute") {
    if (get("InstanceId") != instance_.InstanceID)
      return fail("InvalidInstanceID.NotFound", "no such instance");
    sourceDestCheck_ = get("SourceDestCheck.Value") == "true";
    return El("return", "true");
  }
  if (action == "DescribeAddresses") {
    std::string out = "<addressesSet>";
    // Only addresses asked for by IP are listed. Unknown ones are left out without an error, so
    // the set may be empty.
    for (const std::string& ip : List(p, "PublicIp")) {
      auto it = addresses_.find(ip);
      if (it == addresses_.end()) continue;
      const Address& a = it->second;
      out += "<item>" + El("publicIp", a.PublicIP) + El("allocationId", a.AllocationID) +
             El("domain", "vpc");
      // The element is omitted rather than sent empty, so a client can take its presence as the
      // sign of an association.
      if (!a.AssociationID.empty()) out += El("associationId", a.AssociationID);
      if (!a.InstanceID.empty()) out += El("instanceId", a.InstanceID);
      out += "</item>";
    }
    return out + "</addressesSet>";
  }
  if (action == "DisassociateAddress") {
    for (auto& [ip, a] : addresses_) {
      if (a.AssociationID == get("AssociationId")) {
        // Both fields are cleared together, so the next AssociateAddress for any instance is
        // accepted.
        a.AssociationID.clear();
        a.InstanceID.clear();
        return El("return", "true");
      }
    }
    return fail("InvalidAssociationID.NotFound",
                "The association ID '" + get("AssociationId") + "' does not exist");
  }
  if (action == "AssociateAddress") {
    for (auto& [ip, a] : addresses_) {
      if (a.AllocationID != get("AllocationId")) continue;
      // Only an association with a different instance is refused. Repeating the call for the same
      // instance succeeds and gives the address a new association id.
      if (!a.AssociationID.empty() && a.InstanceID != get("InstanceId")) {
        return fail("Resource.AlreadyAssociated", "resource " + a.AllocationID +
                                                      " is already associated with associate-id " +
                                                      a.AssociationID);
      }
      // Reports success but leaves the address as it was. After AssociateWithoutID(1) the first
      // such call gets no id, and the next one associates normally.
      if (associateWithoutID_ > 0) {
        --associateWithoutID_;
        return El("return", "true");
      }
      a.InstanceID = get("InstanceId");
      a.AssociationID = "eipassoc-" + std::to_string(nextID_++);
      return El("return", "true") + El("associationId", a.AssociationID);
    }
    return fail("InvalidAllocationID.NotFound",
                "The allocation ID '" + get("AllocationId") + "' does not exist");
  }
  if (action == "DescribeNetworkInterfaces") {
    std::string out = "<networkInterfaceSet>";
    const auto filters = Filters(p);
    for (const auto& [id, ni] : interfaces_) {
      bool match = true;
      // Filters combine with "and", the values inside one with "or". Names other than mac-address
      // have no effect.
      for (const auto& f : filters) {
        if (f.Name == "mac-address") {
          match = match && std::find(f.Values.begin(), f.Values.end(), ni.Mac) != f.Values.end();
        }
      }
      if (!match) continue;
      out += "<item>" + El("networkInterfaceId", id) + El("macAddress", ni.Mac) +
             El("privateIpAddress", ni.PrivateIP);
      if (!ni.WithoutAddressList) {
        out += "<privateIpAddressesSet><item>" + El("privateIpAddress", ni.PrivateIP) +
               El("primary", "true") + "</item>";
        for (const auto& s : ni.SecondaryIPs) {
          out += "<item>" + El("privateIpAddress", s) + El("primary", "false") + "</item>";
        }
        out += "</privateIpAddressesSet>";
      }
      out += "</item>";
    }
    return out + "</networkInterfaceSet>";
  }
  if (action == "AssignPrivateIpAddresses") {
    auto it = interfaces_.find(get("NetworkInterfaceId"));
    if (it == interfaces_.end())
      return fail("InvalidNetworkInterfaceID.NotFound", "no such interface");
    // The new addresses join the secondary list in request order and show up in the next
    // DescribeNetworkInterfaces, unless WithoutAddressList suppresses that list.
    for (const auto& ip : List(p, "PrivateIpAddress")) it->second.SecondaryIPs.push_back(ip);
    return El("return", "true");
  }
  if (action == "DescribeVolumes") {
    const auto ids = List(p, "VolumeId");
    const auto filters = Filters(p);
    std::string out = "<volumeSet>";
    // Taken by reference because describing a volume changes it. The id and filter tests come
    // before Advance, so only volumes that appear in the answer use up a description.
    for (auto& [id, v] : volumes_) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      bool match = true;
      for (const auto& f : filters) {
        // Dropping the four characters of "tag:" leaves the key, so "tag:Name" looks for the tag
        // "Name". Other filter names have no effect.
        if (f.Name.starts_with("tag:")) match = match && HasTag(v.Tags, f.Name.substr(4), f.Values);
      }
      if (!match) continue;
      Advance(v);
      out += VolumeXml(v);
    }
    // Output still equal to the opening tag means nothing matched. That is an error only when ids
    // were given; a search by filters alone returns an empty set, and a partly known id list
    // returns the volumes found.
    if (!ids.empty() && out == "<volumeSet>") {
      return fail("InvalidVolume.NotFound", "The volume '" + ids[0] + "' does not exist.");
    }
    return out + "</volumeSet>";
  }
  if (action == "AttachVolume") {
    auto it = volumes_.find(get("VolumeId"));
    if (it == volumes_.end())
      return fail("InvalidVolume.NotFound", "The volume '" + get("VolumeId") + "' does not exist.");
    Volume& v = it->second;
    // A volume takes one attachment at a time: it becomes "in-use" below and is "available" again
    // only after Advance has removed the last attachment.
    if (v.State != "available")
      return fail("VolumeInUse", "vol " + v.VolumeID + " is already attached to an instance");
    if (v.AvailabilityZone != instance_.AvailabilityZone)
      return fail("InvalidVolume.ZoneMismatch",
                  "The volume is not in the same availability zone as instance");
    // With AttachingDescribes 1 the entry is stored as "attaching" and the next DescribeVolumes
    // already shows "attached"; with 2 it shows "attaching" once first. With 0 it is attached at
    // once, though the answer here still says "attaching".
    Attachment a{get("InstanceId"), get("Device"), "attaching", v.AttachingDescribes};
    if (a.DescribesLeft == 0) a.State = "attached";
    v.Attachments.push_back(a);
    v.State = "in-use";
    return El("volumeId", v.VolumeID) + El("instanceId", a.InstanceID) + El("device", a.Device) +
           El("status", "attaching") + El("attachTime", "2020-01-01T00:00:00.000Z");
  }
  return fail("InvalidAction", "The action " + action + " is not valid for this web service.");
}

void FakeAWS::serveECR(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  const std::string target = req.get_header_value("X-Amz-Target");
  // Keeps what follows the first dot, here "GetAuthorizationToken". Without a dot npos + 1 wraps
  // to 0, so the whole target becomes the action.
  const std::string action = target.substr(target.find('.') + 1);
  Call call{"ecr", action, req.method, {}, req.body, {}};
  for (const auto& [n, v] : req.headers) call.Headers[AsciiLower(n)] = v;
  calls_.push_back(call);
  if (!verify(req, "ecr", action, res, true)) return;
  if (scriptedFailure(action, res, true)) return;
  if (target != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken") {
    Refuse(res, true, 400, "UnknownOperationException", "");
    return;
  }
  // The last argument turns exceptions off: malformed JSON yields a discarded value, which
  // is_object rejects, so the answer has an empty list.
  const auto in = nlohmann::json::parse(req.body, nullptr, false);
  nlohmann::json list = nlohmann::json::array();
  if (!ecrNoData_ && in.is_object() && in.contains("registryIds")) {
    // Each requested registry gets its own record with the same token and expiry; only the
    // endpoint differs, built from the registry id and the instance's region.
    for (const auto& id : in["registryIds"]) {
      list.push_back({{"authorizationToken", ecrToken_},
                      {"expiresAt", ecrExpiresAt_},
                      {"proxyEndpoint", "https://" + id.get<std::string>() + ".dkr.ecr." +
                                            instance_.Region + ".amazonaws.com"}});
    }
  }
  res.set_content(nlohmann::json{{"authorizationData", list}}.dump(), "application/x-amz-json-1.1");
}

}  // namespace nuvra::fake_aws
