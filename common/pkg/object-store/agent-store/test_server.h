#pragma once

// Test support: a store served with the real handler over TLS on a loopback
// port of the system's choice, and signed raw requests to it.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/pkg/object-store/agent-store/client.h"
#include "common/pkg/object-store/agent-store/handler.h"
#include "common/pkg/object-store/signing/date.h"
#include "common/pkg/object-store/signing/signing.h"
#include "common/pkg/util/tls.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/url/url.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::agent_store::testing {

// The test certificates for the whole test binary: the authority "ca1.pem"
// and its server certificate for 127.0.0.1, "ip.pem" with "ip.key".
inline const testutil::TestPki& TestPKI() {
  static const testutil::TestPki pki;
  if (!pki.ok()) std::abort();
  return pki;
}
inline std::string CAPEM() { return testutil::ReadFile(TestPKI().Path("ca1.pem")); }
inline std::string ServerCertPEM() { return testutil::ReadFile(TestPKI().Path("ip.pem")); }
inline std::string ServerKeyPEM() { return testutil::ReadFile(TestPKI().Path("ip.key")); }

// A client of the platform's kind that trusts the test authority.
inline std::shared_ptr<http::Client> TrustingClient() {
  http::ClientOptions o;
  o.proxy_from_environment = false;
  auto roots = util::CertPool::FromPEM(CAPEM());
  if (!roots) std::abort();
  o.tls.root_store = [roots = std::make_shared<util::CertPool>(std::move(*roots))]() {
    return roots->NewStore();
  };
  return http::NewClient(o);
}

inline const AccessKey kMasterKey{"master-id", "master-secret", "master"};
inline const AccessKey kNodeKey{"node-id", "node-secret", "node"};
inline const AccessKey kClientKey{"client-id", "client-secret", "client"};

class ServedStore {
 public:
  ServedStore(std::shared_ptr<object_store::ObjectStore> store,
              std::vector<AccessKey> keys = {kMasterKey, kNodeKey, kClientKey},
              http::ServerLimits limits = {}, const Clock* clock = &SystemClock())
      : store_(std::move(store)) {
    auto pair = util::X509KeyPair(ServerCertPEM(), ServerKeyPEM());
    if (!pair) std::abort();
    http::ServerOptions o;
    o.tls.emplace();
    for (const auto& cert : pair->Chain) o.tls->chain.push_back(cert.get());
    o.tls->key = pair->Key.get();
    o.limits = limits;
    handler_ = std::make_shared<RemoteStoreHandler>(std::move(keys), store_, clock);
    auto made = http::Server::New(o, NewServerHandler(handler_));
    if (!made) std::abort();
    server_ = *made;
    auto port = server_->Listen("127.0.0.1", 0);
    if (!port || !server_->Start()) std::abort();
    port_ = *port;
  }
  ~ServedStore() { server_->Stop(); }

  std::string Endpoint() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/secret-store";
  }
  std::shared_ptr<RemoteStoreClient> Client(const AccessKey& key) const {
    return std::make_shared<RemoteStoreClient>(Endpoint(), key, client_);
  }
  // Sends a request as it is, over a connection that trusts the server.
  Result<http::Response> Do(const http::Request& req) const { return client_->Do(req); }
  object_store::ObjectStore& store() { return *store_; }
  http::Server& server() { return *server_; }
  const RemoteStoreHandler& handler() const { return *handler_; }
  int port() const { return port_; }

 private:
  std::shared_ptr<object_store::ObjectStore> store_;
  std::shared_ptr<RemoteStoreHandler> handler_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_ = TrustingClient();
  int port_ = 0;
};

// A request signed with key as the protocol's client signs it, at date:
// the headers given, then "x-nuvra-content-sha256" (payloadHash, or the
// body's hash) and "Date", then "Authorization".
inline http::Request Signed(std::string method, std::string url, const AccessKey& key,
                            std::vector<http::Header> headers = {}, std::string body = "",
                            object_store::Time date = std::chrono::system_clock::now(),
                            std::string payloadHash = "") {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (payloadHash.empty()) payloadHash = object_store::sha256sum(body);
  req.headers = std::move(headers);
  req.headers.push_back({kHeaderContentSHA256, payloadHash});
  req.headers.push_back({"Date", signing::FormatDate(date)});
  signing::Request record;
  record.Method = req.method;
  auto target = url::Parse(req.url);
  if (!target) std::abort();
  record.Path = target->path;
  record.RawQuery = target->raw_query;
  record.Header = req.headers;
  auto auth = signing::SignRequest(record, key.AccessKeyID, key.SecretAccessKey, payloadHash);
  if (auth) req.headers.push_back({"Authorization", *auth});
  req.body = std::move(body);
  return req;
}

}  // namespace nuvra::agent_store::testing
