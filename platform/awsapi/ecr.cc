#include "platform/awsapi/ecr.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/json/fields.h"
#include "platform/json/json.h"

namespace nuvra::awsapi {
namespace {

// About 270 years either side of the epoch: what the clock's nanoseconds
// hold, with room.
constexpr double kMaxEpochSeconds = 8.5e9;

ServiceOptions WithSigningName(ServiceOptions o) {
  o.SigningName = "ecr";
  return o;
}

}  // namespace

ApiError ParseJSONError(const http::Response& response) {
  ApiError e;
  if (auto id = response.Get("x-amzn-RequestId")) e.RequestID = *id;
  const auto j = json::Parse(response.body);
  if (!j || !j->is_object()) return e;
  // The answer failed already: a member of another type is left out.
  for (const char* key : {"__type", "code"}) {
    if (const auto* v = json::Fields(*j).Raw(key); v != nullptr && v->is_string()) {
      e.Code = v->get<std::string>();
      break;
    }
  }
  if (const size_t hash = e.Code.rfind('#'); hash != std::string::npos) e.Code.erase(0, hash + 1);
  for (const char* key : {"message", "Message"}) {
    if (const auto* v = json::Fields(*j).Raw(key); v != nullptr && v->is_string()) {
      e.Message = v->get<std::string>();
      break;
    }
  }
  return e;
}

EcrClient::EcrClient(ServiceOptions options) : service_(WithSigningName(std::move(options))) {}

Result<std::vector<AuthorizationData>> EcrClient::GetAuthorizationToken(
    const std::vector<std::string>& registryIDs) {
  nlohmann::json in = nlohmann::json::object();
  if (!registryIDs.empty()) in["registryIds"] = registryIDs;
  SigningRequest r;
  r.Method = "POST";
  r.Path = "/";
  r.Headers.push_back({"Content-Type", "application/x-amz-json-1.1"});
  r.Headers.push_back(
      {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"});
  r.Body = in.dump();
  auto response = service_.Send(std::move(r), ParseJSONError);
  if (!response) return std::unexpected(response.error());
  const auto j = json::Parse(response->body);
  if (!j || !j->is_object()) {
    return std::unexpected(
        Error("SerializationError: failed to decode ECR GetAuthorizationToken answer"));
  }
  // Tokens are never shown: a wrong field is named only.
  const json::Fields f(*j, "GetAuthorizationTokenOutput");
  std::vector<AuthorizationData> out;
  for (const auto& item : f.Objects("authorizationData")) {
    AuthorizationData d;
    d.AuthorizationToken = item.Text("authorizationToken");
    d.ProxyEndpoint = item.Text("proxyEndpoint");
    // Seconds since the epoch, with a fraction. Instants the clock cannot
    // hold (beyond some hundred years) are left unset rather than
    // converted out of range.
    if (item.Has("expiresAt")) {
      const double s = item.Number("expiresAt");
      if (std::isfinite(s) && std::fabs(s) < kMaxEpochSeconds) {
        d.ExpiresAt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(s)));
      }
    }
    out.push_back(std::move(d));
  }
  if (!f.ok()) {
    return std::unexpected(
        Error::Wrap(f.status().error(),
                    "SerializationError: failed to decode ECR GetAuthorizationToken answer"));
  }
  return out;
}

}  // namespace nuvra::awsapi
