/*
 * Reads EC2 instance metadata over HTTP, using session tokens where the service takes them. Public
 * reads go through get, which obtains a token and then sends the request; send repeats transport
 * failures and 5xx answers for both steps. The token, its renewal time and the switch to plain
 * reads are shared by all callers under mu_. JSON answers are decoded field by field and checked
 * before anything is returned.
 */
#include "platform/awsapi/metadata.h"

#include <nlohmann/json.hpp>

#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::awsapi {
namespace {

constexpr int64_t kTokenTTLSeconds = 21600;

std::string FirstLine(std::string_view text) {
  // Without a newline find gives npos and substr takes the whole text. "role-a\r\nrole-b" yields
  // "role-a".
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

MetadataClient::MetadataClient(MetadataOptions options) : options_(std::move(options)) {
  client_ = options_.Client;
  // A client supplied in the options is used as it is; the timeouts and the two switches below
  // apply only to one built here.
  if (!client_) {
    http::ClientOptions o;
    o.connect_timeout = options_.ConnectTimeout;
    o.request_timeout = options_.RequestTimeout;
    // The metadata service answers for the machine that asks, so a proxy on another host would get
    // that host's data, and would see the tokens and keys.
    o.proxy_from_environment = false;
    o.follow_redirects = false;
    client_ = http::NewClient(o);
  }
  // Request paths begin with "/", so a trailing slash here would be doubled.
  while (!options_.Endpoint.empty() && options_.Endpoint.back() == '/')
    options_.Endpoint.pop_back();
}

Result<http::Response> MetadataClient::send(const http::Request& request) {
  // At least one attempt is made, even when MaxAttempts is zero or negative.
  const int attempts = std::max(1, options_.MaxAttempts);
  Result<http::Response> response = std::unexpected(Error("no request sent"));
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    response = client_->Do(request);
    // Anything below 500 is final, 4xx included: token and get read their own meaning from 401,
    // 403 and 404.
    if (response && response->status_code < 500) return response;
    if (attempt < attempts) {
      // The wait doubles each time: with three attempts it is 100 ms, then 200 ms, and none after
      // the last.
      options_.Time.sleep(Duration{(100 * Duration::kMillisecond) << (attempt - 1)});
    }
  }
  // May be a 5xx response as well as an error, so callers must still check the status code.
  return response;
}

bool MetadataClient::UsingV1() {
  std::lock_guard lock(mu_);
  return v1_;
}

Result<std::optional<std::string>> MetadataClient::token(bool renew) {
  // Held through the request and its retries, so concurrent callers share one new token; UsingV1
  // waits too.
  std::lock_guard lock(mu_);
  // An empty optional means "send no token header". Nothing sets v1_ back, so the choice lasts as
  // long as the client.
  if (v1_) return std::optional<std::string>();
  const auto now = options_.Time.now();
  if (!renew && !token_.empty() && now < tokenUntil_) return std::optional<std::string>(token_);
  // Dropped before the request, so a failed renewal leaves no old token for the next call to
  // reuse.
  token_.clear();
  http::Request r;
  r.method = "PUT";
  r.url = options_.Endpoint + "/latest/api/token";
  r.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTTLSeconds)});
  auto response = send(r);
  if (!response) {
    return std::unexpected(
        Error::Wrap(response.error(), "EC2MetadataError: failed to get session token"));
  }
  const int code = response->status_code;
  if (code == 403 || code == 404 || code == 405) {
    // A service (or a proxy in front of it) that does not take sessions:
    // plain reads are the only way left.
    v1_ = true;
    return std::optional<std::string>();
  }
  if (code != 200 || response->body.empty()) {
    return std::unexpected(Error("EC2MetadataError: failed to get session token: status code: " +
                                 std::to_string(code)));
  }
  token_ = response->body;
  // Renewed a little before the service forgets it.
  tokenUntil_ = now + std::chrono::seconds(kTokenTTLSeconds - 300);
  return std::optional<std::string>(token_);
}

Result<std::string> MetadataClient::get(const std::string& path) {
  for (int round = 0; round < 2; ++round) {
    // The second round forces a renewal, since the cached token has just been refused although its
    // time had not run out.
    auto tok = token(round > 0);
    if (!tok) return std::unexpected(tok.error());
    http::Request r;
    r.url = options_.Endpoint + path;
    if (*tok) r.headers.push_back({"X-aws-ec2-metadata-token", **tok});
    auto response = send(r);
    if (!response) {
      return std::unexpected(
          Error::Wrap(response.error(), "EC2MetadataError: failed to get metadata " + path));
    }
    // A token the service no longer knows: one more try with a new one.
    if (response->status_code == 401 && *tok && round == 0) continue;
    if (response->status_code != 200) {
      return std::unexpected(
          Error("EC2MetadataError: failed to get metadata " + path +
                    ": status code: " + std::to_string(response->status_code),
                response->status_code == 404 ? ErrorKind::kNotExist : ErrorKind::kOther));
    }
    return response->body;
  }
  return std::unexpected(
      Error("EC2MetadataError: failed to get metadata " + path + ": session token refused"));
}

Result<std::string> MetadataClient::GetMetadata(std::string_view path) {
  return get("/latest/meta-data/" + std::string(path));
}

Result<InstanceIdentityDocument> MetadataClient::GetInstanceIdentityDocument() {
  auto body = get("/latest/dynamic/instance-identity/document");
  if (!body) return std::unexpected(body.error());
  const auto j = json::Parse(*body);
  if (!j || !j->is_object()) {
    return std::unexpected(
        Error("EC2MetadataError: failed to decode EC2 instance identity document"));
  }
  const json::Fields f(*j, "EC2InstanceIdentityDocument");
  InstanceIdentityDocument d;
  d.AccountID = f.Text("accountId");
  d.Architecture = f.Text("architecture");
  d.AvailabilityZone = f.Text("availabilityZone");
  d.ImageID = f.Text("imageId");
  d.InstanceID = f.Text("instanceId");
  d.InstanceType = f.Text("instanceType");
  d.PrivateIP = f.Text("privateIp");
  d.Region = f.Text("region");
  if (!f.ok()) {
    return std::unexpected(Error::Wrap(
        f.status().error(), "EC2MetadataError: failed to decode EC2 instance identity document"));
  }
  return d;
}

Result<Credentials> MetadataClient::GetRoleCredentials() {
  auto roles = GetMetadata("iam/security-credentials/");
  if (!roles) return std::unexpected(roles.error());
  // The listing gives role names, one per line; the first one completes the path of the second
  // read.
  const std::string role = FirstLine(*roles);
  if (role.empty()) return std::unexpected(Error("EC2RoleRequestError: empty EC2 Role list"));
  auto body = GetMetadata("iam/security-credentials/" + role);
  if (!body) return std::unexpected(body.error());
  const auto j = json::Parse(*body);
  // The answer carries the keys: its text never goes into a message, and a
  // wrong field is named, never shown.
  if (!j || !j->is_object())
    return std::unexpected(Error("EC2RoleRequestError: failed to decode EC2 role credentials"));
  const json::Fields f(*j, "EC2RoleCredentials");
  const std::string code = f.Text("Code");
  Credentials c;
  c.AccessKeyID = f.Text("AccessKeyId");
  c.SecretAccessKey = f.Text("SecretAccessKey");
  c.SessionToken = f.Text("Token");
  const std::string expiration = f.Text("Expiration");
  if (!f.ok()) {
    return std::unexpected(Error::Wrap(
        f.status().error(), "EC2RoleRequestError: failed to decode EC2 role credentials"));
  }
  // The service can answer 200 and still report a failure in Code, so the HTTP status alone is not
  // enough.
  if (code != "Success") {
    return std::unexpected(
        Error("EC2RoleRequestError: failed to get role credentials, code " + code));
  }
  // InstanceRoleCredentialsProvider times its next fetch by this value.
  c.Expires = ParseISO8601(expiration);
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return std::unexpected(Error("EC2RoleRequestError: role credentials without keys"));
  }
  return c;
}

}  // namespace nuvra::awsapi
