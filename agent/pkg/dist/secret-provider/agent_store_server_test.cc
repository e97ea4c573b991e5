/*
 * Tests how the masters' secret store server is built from a configuration, first through the
 * refusals it must give and then by talking to a running server over HTTPS. The fixture makes a
 * complete master configuration out of a temporary directory and a test PKI, and a test changes
 * just the settings it is about. Tests that serve keep one order: build the server, join it with
 * its bound listener in a managed server, start it, send requests through a remote store client,
 * close it. They take the port from the listener, because the configuration does not name a real
 * one.
 */
#include "agent/pkg/dist/secret-provider/agent_store_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/pkg/config/config.h"
#include "agent/pkg/utils/http_client.h"
#include "common/pkg/object-store/agent-store/client.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/test_pki.h"

namespace nuvra::secret_provider {
namespace {

using object_store::Time;

// Handed to PutObject as the object's time; no test here reads it back.
const Time kTime = Time(std::chrono::seconds(1765785909));

// Tells whether this host can use ::1 by binding a throwaway socket to it. The zeroed address
// leaves the port at 0, so the kernel picks a free one and a port in use cannot make the answer
// false. A host without IPv6 support may fail at socket() already.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class AgentStoreServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with certificate files that were not
  // made.
  void SetUp() override { ASSERT_TRUE(pki_.ok()); }

  // A valid master configuration; change modifies it.
  std::shared_ptr<config::Config> cfg(
      const std::function<void(config::Config&)>& change = nullptr) {
    auto c = config::New();
    c->SetMerge("is_master", true);
    c->SetMerge("secret_provider^type", "nuvraagent");
    const std::string base = "secret_provider^nuvraagent^";
    c->SetMerge(base + "tls_certs", testutil::ReadFile(pki_.Path("ip.pem")));
    c->SetMerge(base + "tls_key", testutil::ReadFile(pki_.Path("ip.key")));
    c->SetMerge(base + "bind_address", "127.0.0.1");
    // Ends up as port 0 in the listen address, as "::1:0" in one of the refusals shows, so the
    // kernel picks a free port and tests do not collide.
    c->SetMerge(base + "port", -1);
    // The directory is only named here, not created; Refusals relies on that when it checks that
    // it is still absent.
    c->SetMerge(base + "local_storage_path", tmp_.path() + "/store");
    key(*c, "m", "master-id", "master-secret", "master");
    key(*c, "n", "node-id", "node-secret", "node");
    // Runs last, so it can override every setting above as well as add new ones.
    if (change) change(*c);
    return c;
  }

  // Writes one entry below access_keys. The name is only the entry's place in the configuration;
  // requests are made with the id. Static, so that a lambda without captures can call it.
  static void key(config::Config& c, const std::string& name, const std::string& id,
                  const std::string& secret, const std::string& role) {
    const std::string base = "secret_provider^nuvraagent^access_keys^" + name + "^";
    c.SetMerge(base + "access_key_id", id);
    c.SetMerge(base + "secret_access_key", secret);
    c.SetMerge(base + "role", role);
  }

  // Trusts ca1.pem alone, so a request that succeeds also shows that the server presented a
  // certificate of that authority. The host is pasted in front of the port, so an IPv6 address
  // must come with its brackets.
  agent_store::RemoteStoreClient client(const std::string& host, int port, std::string id,
                                        std::string secret) {
    auto pool = util::CertPool::FromPEM(testutil::ReadFile(pki_.Path("ca1.pem")));
    EXPECT_TRUE(pool);
    return agent_store::RemoteStoreClient(
        "https://" + host + ":" + std::to_string(port) + "/secret-store",
        {std::move(id), std::move(secret), ""},
        utils::HTTPClientWithRootCAs(std::make_shared<const util::CertPool>(*pool)));
  }

  testutil::TempDir tmp_;
  testutil::TestPki pki_;
};

TEST_F(AgentStoreServerTest, Refusals) {
  const std::string base = "secret_provider^nuvraagent^";
  // A port held by someone else.
  testutil::LoopbackListener holder;
  // The holder stays in scope until the test ends, so the port is still occupied when the last
  // case tries to bind it.
  const int taken = holder.port();

  // One change to the valid configuration and the full error text it must lead to.
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"not a master", [](config::Config& c) { c.SetMerge("is_master", false); },
       "Agent store can only be started on a master"},
      {"other store type", [](config::Config& c) { c.SetMerge("secret_provider^type", "dir"); },
       "Agent store can only be started on a master"},
      {"no certificate", [&](config::Config& c) { c.SetMerge(base + "tls_certs", ""); },
       "Nuvra agent storage TLS/HTTPS certs and/or keys are not defined"},
      {"no key", [&](config::Config& c) { c.SetMerge(base + "tls_key", ""); },
       "Nuvra agent storage TLS/HTTPS certs and/or keys are not defined"},
      {"only unusable keys",
       [&](config::Config& c) {
         // Each key is spoilt in its own way, one by an unknown role and one by an empty secret.
         // None is left, which gives a different message from keys that are usable but have the
         // wrong role.
         c.SetMerge(base + "access_keys^m^role", "admin");
         c.SetMerge(base + "access_keys^n^secret_access_key", "");
       },
       "Nuvra agent storage access/secret keys are not defined"},
      {"only client keys",
       [&](config::Config& c) {
         // These keys are complete and their role is known, but neither covers the master or the
         // node role.
         c.SetMerge(base + "access_keys^m^role", "client");
         c.SetMerge(base + "access_keys^n^role", "client");
       },
       "Nuvra agent storage configuration includes no valid access/secret key pairs with "
       "master and/or node role"},
      {"no node key", [&](config::Config& c) { c.SetMerge(base + "access_keys^n^role", "x"); },
       "Nuvra agent storage configuration includes no valid access/secret key pairs with "
       "master and/or node role"},
      {"one ID twice", [&](config::Config& c) { key(c, "z", "master-id", "other", "node"); },
       "Nuvra agent storage configuration has more than one access key with the access_key_id "
       "\"master-id\""},
      {"no storage path", [&](config::Config& c) { c.SetMerge(base + "local_storage_path", ""); },
       "Nuvra agent storage local_storage_path is not defined"},
      {"certificate not PEM", [&](config::Config& c) { c.SetMerge(base + "tls_certs", "cert"); },
       "tls: failed to find any PEM data in certificate input"},
      {"key of another certificate",
       [&](config::Config& c) {
         // A readable key that belongs to another certificate, so the refusal comes from comparing
         // the pair and not from parsing.
         c.SetMerge(base + "tls_key", testutil::ReadFile(pki_.Path("name.key")));
       },
       "tls: private key does not match public key"},
      {"IPv6 without brackets",
       [&](config::Config& c) { c.SetMerge(base + "bind_address", "::1"); },
       "listen tcp: address ::1:0: too many colons in address"},
      {"port taken", [&](config::Config& c) { c.SetMerge(base + "port", taken); },
       "listen tcp 127.0.0.1:" + std::to_string(taken) + ": address already in use"},
  };
  for (const auto& c : cases) {
    // The null store selects the directory store, and only then is local_storage_path required.
    auto made = InitServerWithConfigAndLocalStore(*cfg(c.change), nullptr);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().text(), c.err) << c.what;
  }
  // No refusal may leave the directory behind, not even the one that came as late as binding the
  // port.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/store"));
}

// An entry with an unknown role does not stop the server from being built as long as a master and
// a node key remain; it is left out, and its id is then refused like one that was never
// configured.
TEST_F(AgentStoreServerTest, ServesTheLocalDirectoryWithTheConfiguredKeys) {
  auto made = InitServerWithConfigAndLocalStore(
      *cfg([](config::Config& c) { key(c, "ignored", "admin-id", "admin-secret", "admin"); }),
      nullptr);
  ASSERT_TRUE(made) << made.error().text();
  // The port is already bound and known before Start, although the configuration gave -1.
  EXPECT_GT(made->Listener.port, 0);
  auto serving = utils::NewManagedServer(made->Server, made->Listener);
  ASSERT_TRUE(serving->Start());

  auto master = client("127.0.0.1", made->Listener.port, "master-id", "master-secret");
  ASSERT_TRUE(master.PutObject("data/node/node.tgz", "package", kTime));
  // Read from the disk and not through the server: the object's name becomes the path below
  // local_storage_path, and the content is stored unchanged.
  EXPECT_EQ(testutil::ReadFile(tmp_.path() + "/store/data/node/node.tgz"), "package");
  // The node key reads what the master key wrote, so both roles work on the same store.
  auto node = client("127.0.0.1", made->Listener.port, "node-id", "node-secret");
  auto got = node.GetObject("data/node/node.tgz");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Content, "package");
  auto admin = client("127.0.0.1", made->Listener.port, "admin-id", "admin-secret");
  auto refused = admin.GetObject("data/node/node.tgz");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("access key not found"), std::string::npos);

  ASSERT_TRUE(serving->Close());
}

TEST_F(AgentStoreServerTest, ServesTheStoreItIsGiven) {
  auto store = std::make_shared<object_store::InMemStore>();
  // Put in directly, before a server exists, so the answer below can only come from this very
  // store.
  ASSERT_TRUE(store->PutObject("data/node/check", "x", kTime));
  auto made = InitServerWithConfigAndLocalStore(*cfg([](config::Config& c) {
    c.SetMerge("secret_provider^nuvraagent^local_storage_path", "");
  }),
                                                store);
  ASSERT_TRUE(made) << made.error().text();
  auto serving = utils::NewManagedServer(made->Server, made->Listener);
  ASSERT_TRUE(serving->Start());
  auto info = client("127.0.0.1", made->Listener.port, "node-id", "node-secret")
                  .GetObjectInfo("data/node/check");
  ASSERT_TRUE(info) << info.error().text();
  // The content "x" is one byte long.
  EXPECT_EQ(info->Size, 1);
  ASSERT_TRUE(serving->Close());
}

TEST_F(AgentStoreServerTest, ListenAddresses) {
  struct Case {
    std::string bind;
    std::vector<std::string> reachable;  // hosts a client dials
    bool needsIPv6;
  };
  // The empty address is listed twice: the first case expects both loopback addresses to answer,
  // the second still checks IPv4 on a host without IPv6.
  const std::vector<Case> cases = {
      {"", {"127.0.0.1", "[::1]"}, true},
      {"", {"127.0.0.1"}, false},
      {"[::1]", {"[::1]"}, true},
      {"localhost", {"127.0.0.1"}, false},
  };
  const bool v6 = ipv6Loopback();
  for (const auto& c : cases) {
    if (c.needsIPv6 && !v6) continue;
    auto made = InitServerWithConfigAndLocalStore(*cfg([&](config::Config& cf) {
      cf.SetMerge("secret_provider^nuvraagent^bind_address", c.bind);
    }),
                                                  std::make_shared<object_store::InMemStore>());
    ASSERT_TRUE(made) << c.bind << ": " << made.error().text();
    auto serving = utils::NewManagedServer(made->Server, made->Listener);
    ASSERT_TRUE(serving->Start());
    for (const auto& host : c.reachable) {
      // The store is empty, so success means only that the connection, the certificate check for
      // this host and the key were all accepted. EXPECT lets the remaining hosts be tried after a
      // failure.
      auto list = client(host, made->Listener.port, "node-id", "node-secret").ListObjects("");
      EXPECT_TRUE(list) << c.bind << " via " << host << ": " << list.error().text();
    }
    ASSERT_TRUE(serving->Close());
  }
}

}  // namespace
}  // namespace nuvra::secret_provider
