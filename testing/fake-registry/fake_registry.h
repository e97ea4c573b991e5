#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class SSLServer;
}

// The authentication side of a container registry on 127.0.0.1 over HTTPS,
// for tests of registry logins: the API's ping endpoint "/v2/" answers 401
// with a Bearer challenge naming the token endpoint "/token", which hands
// out a token for the one known user name and password (HTTP basic
// authentication); requests with that token pass. The ping then answers
// 200; every other path (manifests, blobs) "not found": no image is served.
namespace nuvra::fake_registry {

// One request of the token endpoint.
struct TokenRequest {
  std::string User;  // from the basic authentication; empty: anonymous
  bool Granted = false;
  std::string Scope;
};

class FakeRegistry {
 public:
  // The server's certificate and key (PEM files) must name 127.0.0.1.
  FakeRegistry(const std::string& certFile, const std::string& keyFile, std::string user,
               std::string password);
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  bool ok() const { return port_ > 0; }
  // "127.0.0.1:<port>", the registry's name in image references.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The challenge names the token endpoint by name (and the port) instead
  // of the address, for clients that must reach the registry by a name its
  // certificate holds.
  void UseName(const std::string& name);

  std::vector<TokenRequest> TokenRequests() const;
  // Requests that carried the issued token.
  int Authorized() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::future<bool> serving_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::string token_;

  mutable std::mutex mu_;
  std::string name_ = "127.0.0.1";    // guarded by mu_
  std::vector<TokenRequest> tokens_;  // guarded by mu_
  int authorized_ = 0;                // guarded by mu_
};

}  // namespace nuvra::fake_registry
