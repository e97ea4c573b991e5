/*
 * Plays the login of a container registry over TLS: a request below /v2/ without the issued token
 * gets a 401 whose challenge points at /token, and /token hands that token out for the configured
 * user name and password. Both handlers are installed before serving starts. They run on the
 * server's threads, so the advertised name and the request records they share with the test go
 * through mu_.
 */
#include "testing/fake-registry/fake_registry.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "testing/testutil/loopback.h"

namespace nuvra::fake_registry {
namespace {

// The user name and password of a basic authentication header; empty when
// there is none or it does not decode.
std::pair<std::string, std::string> basicCredentials(const std::string& header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (!header.starts_with(kPrefix)) return {};
  auto decoded = Base64Decode(std::string_view(header).substr(kPrefix.size()));
  if (!decoded) return {};
  // The first colon splits, so a password may hold colons itself: "bob:a:b" gives "bob" and "a:b".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

void registryError(httplib::Response& res, int status, const char* code) {
  res.status = status;
  res.set_header("Docker-Distribution-API-Version", "registry/2.0");
  res.set_content(nlohmann::json{{"errors", {{{"code", code}, {"message", code}}}}}.dump(),
                  "application/json");
}

}  // namespace

FakeRegistry::FakeRegistry(const std::string& certFile, const std::string& keyFile,
                           std::string user, std::string password)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())),
      user_(std::move(user)),
      password_(std::move(password)),
      token_("fake-registry-token") {
  // Without a usable certificate and key nothing is served: port_ stays 0, which makes ok() false,
  // and serving_ stays empty.
  if (!server_->is_valid()) return;

  // Everything below /v2/ needs the token; without it the answer is the
  // challenge that sends clients to the token endpoint.
  server_->Get(R"(/v2/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + token_) {
      std::string name;
      {
        std::lock_guard lock(mu_);
        name = name_;
      }
      res.set_header("WWW-Authenticate", "Bearer realm=\"https://" + name + ":" +
                                             std::to_string(port_) +
                                             "/token\",service=\"fake-registry\"");
      registryError(res, 401, "UNAUTHORIZED");
      return;
    }
    {
      // Counts the requests that end in 404 below as well.
      std::lock_guard lock(mu_);
      ++authorized_;
    }
    if (req.path == "/v2/") {
      res.set_header("Docker-Distribution-API-Version", "registry/2.0");
      res.set_content("{}", "application/json");
      return;
    }
    registryError(res, 404, "MANIFEST_UNKNOWN");
  });

  server_->Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto [user, password] = basicCredentials(req.get_header_value("Authorization"));
    // The check for an empty user refuses a request without credentials even when the fake was set
    // up with empty ones.
    const bool granted = !user.empty() && user == user_ && password == password_;
    {
      std::lock_guard lock(mu_);
      tokens_.push_back({user, granted, req.get_param_value("scope")});
    }
    if (!granted) {
      registryError(res, 401, "UNAUTHORIZED");
      return;
    }
    // The lifetime of 300 seconds is announced, not enforced.
    res.set_content(
        nlohmann::json{{"token", token_}, {"access_token", token_}, {"expires_in", 300}}.dump(),
        "application/json");
  });

  port_ = testutil::ServeOnLoopback(*server_, serving_);
}

FakeRegistry::~FakeRegistry() {
  // Handlers use the members, so serving has to end before they are destroyed; after an early
  // return of the constructor serving_ is not valid and must not be waited on.
  server_->stop();
  if (serving_.valid()) serving_.wait();
}

void FakeRegistry::UseName(const std::string& name) {
  std::lock_guard lock(mu_);
  name_ = name;
}

std::vector<TokenRequest> FakeRegistry::TokenRequests() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

int FakeRegistry::Authorized() const {
  std::lock_guard lock(mu_);
  return authorized_;
}

}  // namespace nuvra::fake_registry
