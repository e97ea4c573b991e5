#include "platform/awsapi/ecr.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace nuvra::awsapi {
namespace {

ServiceOptions WithSigningName(ServiceOptions o) {
  o.SigningName = "ecr";
  return o;
}

}  // namespace

ApiError ParseJSONError(const http::Response& response) {
  ApiError e;
  if (auto id = response.Get("x-amzn-RequestId")) e.RequestID = *id;
  const auto j = nlohmann::json::parse(response.body, nullptr, false);
  if (!j.is_object()) return e;
  for (const char* key : {"__type", "code"}) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) {
      e.Code = it->get<std::string>();
      break;
    }
  }
  if (const size_t hash = e.Code.rfind('#'); hash != std::string::npos) e.Code.erase(0, hash + 1);
  for (const char* key : {"message", "Message"}) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) {
      e.Message = it->get<std::string>();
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
  const auto j = nlohmann::json::parse(response->body, nullptr, false);
  if (!j.is_object()) {
    return std::unexpected(
        Error("SerializationError: failed to decode ECR GetAuthorizationToken answer"));
  }
  std::vector<AuthorizationData> out;
  auto list = j.find("authorizationData");
  if (list == j.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    AuthorizationData d;
    if (auto t = item.find("authorizationToken"); t != item.end() && t->is_string()) {
      d.AuthorizationToken = t->get<std::string>();
    }
    if (auto p = item.find("proxyEndpoint"); p != item.end() && p->is_string()) {
      d.ProxyEndpoint = p->get<std::string>();
    }
    // Seconds since the epoch, with a fraction.
    if (auto x = item.find("expiresAt"); x != item.end() && x->is_number()) {
      const double s = x->get<double>();
      d.ExpiresAt = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(s)));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace nuvra::awsapi
