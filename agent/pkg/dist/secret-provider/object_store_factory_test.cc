/*
 * Checks how the secret_provider configuration turns into an object store, and which servers that
 * store talks to and in what order. Each test takes the configuration from Defaults(), layers
 * overrides on it with SetMerge, and then either builds a whole store through Get() or asks
 * nuvraagentStoreClients for the client list and compares its endpoint URLs. Most overrides are
 * written as paths joined with "^", which the error messages print with dots. The last test goes
 * beyond construction and sends requests to a server on the loopback address.
 */
#include "agent/pkg/dist/secret-provider/object_store_factory.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/pkg/config/config.h"
#include "agent/pkg/exe/context.h"
#include "common/pkg/object-store/agent-store/test_server.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "common/pkg/object-store/multi_store.h"
#include "platform/fs/fs.h"
#include "testing/log-capture/log_capture.h"
#include "testing/testutil/loopback.h"

namespace nuvra::secret_provider {
namespace {

namespace store_testing = agent_store::testing;

// A fixed modification time for the one object the loopback test stores; no expectation depends on
// its value.
const object_store::Time kTime = object_store::Time(std::chrono::seconds(1765785909));
// Ends with the separator, so a key is appended directly: kBase + "port" is the path
// secret_provider, nuvraagent, port.
const std::string kBase = "secret_provider^nuvraagent^";

// The built-in defaults as every command loads them, with an empty
// configuration file.
std::shared_ptr<config::Config> Defaults() {
  auto mem = fs::NewMemFs();
  // EXPECT is used here because the ASSERT macros return without a value and so do not compile in
  // a function that returns one.
  EXPECT_TRUE(mem->MkdirAll("/etc/nuvra", 0755));
  EXPECT_TRUE(mem->WriteFile("/etc/nuvra/daemon.yaml", "{}\n", 0644));
  auto c = config::New();
  // The file system has to be set before LoadConfig, so that the load finds the daemon.yaml
  // written above rather than one on the machine running the test.
  c->SetFs(mem);
  auto st = c->LoadConfig("daemon", false, std::nullopt, {}, false);
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

Result<std::unique_ptr<object_store::ObjectStore>> Get(const config::Config& c) {
  return GetObjectStore(exe::Context(), c);
}

// Keeps the order of the clients, since that order is what the priority tests compare.
std::vector<std::string> Endpoints(
    const std::vector<std::shared_ptr<agent_store::RemoteStoreClient>>& clients) {
  std::vector<std::string> out;
  for (const auto& c : clients) out.push_back(c->Endpoint);
  return out;
}

// Writes one endpoint record under its name. An ordinal of -1, an empty priority and a port of 0
// mean "leave the key out", so a test can see what an absent key gives. Other values are written
// as they are, including a negative port.
void Endpoint(config::Config& c, const std::string& name, int ordinal, const std::string& address,
              const std::string& priority = "", int port = 0) {
  const std::string k = kBase + "endpoints^" + name + "^";
  if (ordinal != -1) c.SetMerge(k + "ordinal", ordinal);
  c.SetMerge(k + "static_address", address);
  if (!priority.empty()) c.SetMerge(k + "priority", priority);
  if (port != 0) c.SetMerge(k + "port", port);
}

TEST(GetObjectStore, TheDefaultsGiveTheLocalDirectory) {
  auto c = Defaults();
  // The capture has to exist before the store is built, because the expected messages are logged
  // during the build.
  testutil::LogCapture logs(log::kDebug);
  auto made = Get(*c);
  ASSERT_TRUE(made) << made.error().text();
  // The cast gives null for any other kind of store, so the assertion below must stop the test
  // before BaseDir is read.
  auto* dir = dynamic_cast<object_store::FSLocalStore*>(made->get());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->BaseDir, "/etc/nuvra/secret");
  EXPECT_NE(logs.Text().find("Found secret provider of type dir"), std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("object-store"), std::string::npos) << logs.Text();
}

// Every type with a configuration it refuses and one it takes. The bucket
// and datastore stores' good configurations reach their services
// (cloud_store_factory_test).
TEST(GetObjectStore, EveryTypeGoodAndBad) {
  // The message lists the whole group of required keys whichever one is missing, so a single text
  // serves all seven sa cases; vsphereMessage does the same for its three.
  const std::string saMessage =
      "not all of the properties are defined in the configuration: "
      "secret_provider.sa.tenant_id, secret_provider.sa.subscription_id, "
      "secret_provider.sa.client_id, secret_provider.sa.client_secret, "
      "secret_provider.sa.resource_group, secret_provider.sa.storage_account, "
      "secret_provider.sa.target";
  const std::string vsphereMessage =
      "not all of the properties are defined in the configuration: "
      "secret_provider.vsphere.api_url, secret_provider.vsphere.datacenter, "
      "secret_provider.vsphere.datastore";
  const std::vector<std::string> saKeys = {"tenant_id",     "subscription_id", "client_id",
                                           "client_secret", "resource_group",  "storage_account",
                                           "target"};
  const std::vector<std::string> vsphereKeys = {"api_url", "datacenter", "datastore"};

  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::string err;  // empty: a store is built
  };
  std::vector<Case> cases = {
      {"dir", [](config::Config& c) { c.SetMerge("secret_provider^dir^path", "/srv/secrets"); },
       ""},
      {"dir without a path", [](config::Config& c) { c.SetMerge("secret_provider^dir^path", ""); },
       "secret_provider.dir.path property is not defined in the configuration"},
      {"vcd", [](config::Config& c) { c.SetMerge("secret_provider^type", "vcd"); },
       "Unrecognized type 'vcd' is specified for secret_provider.type"},
      {"empty type", [](config::Config& c) { c.SetMerge("secret_provider^type", ""); },
       "Unrecognized type '' is specified for secret_provider.type"},
      {"gcs without a bucket", [](config::Config& c) { c.SetMerge("secret_provider^type", "gcs"); },
       "secret_provider.gcs.bucket_name property is not defined in the configuration"},
      {"nuvraagent without endpoints",
       [](config::Config& c) { c.SetMerge("secret_provider^type", "nuvraagent"); },
       "No nuvra agent secret store endpoints defined in the configuration"},
      {"nuvraagent with an unreadable record",
       [](config::Config& c) {
         c.SetMerge("secret_provider^type", "nuvraagent");
         c.SetMerge(kBase + "endpoints^a^static_address", "10.0.0.1");
         // The value cannot be read as a number, so decoding the records fails before any client
         // is made. The expected error names the record and the field, endpoints[a].port.
         c.SetMerge(kBase + "endpoints^a^port", "eleven");
       },
       "1 error(s) decoding:\n\n* cannot parse 'endpoints[a].port' as int: invalid syntax"},
      {"nuvraagent",
       [](config::Config& c) {
         c.SetMerge("secret_provider^type", "nuvraagent");
         Endpoint(c, "m0", 0, "10.0.0.10");
       },
       ""},
      {"nuvraagent on a master without endpoints",
       [](config::Config& c) {
         // With no endpoint record a worker has nothing to contact and gets an error, as in the
         // case above without endpoints. A master still has its own loopback server as a client,
         // so a store is built.
         c.SetMerge("secret_provider^type", "nuvraagent");
         c.SetMerge("is_master", true);
         c.SetMerge("node_ordinal", 0);
       },
       ""},
  };
  // Makes a setter that selects the type and fills in its keys, except that skip is set to the
  // empty string. For group "sa" and skip "target", client_id becomes "value of client_id" and
  // target becomes "". The inner lambda captures by value because it runs after the arguments of
  // setAll are gone.
  auto setAll = [](const std::string& group, const std::vector<std::string>& keys,
                   const std::string& skip) {
    return [=](config::Config& c) {
      c.SetMerge("secret_provider^type", group);
      for (const auto& k : keys) {
        c.SetMerge("secret_provider^" + group + "^" + k, k == skip ? "" : "value of " + k);
      }
    };
  };
  // One case for each missing key: seven for sa and three for vsphere join the nine written out
  // above, giving nineteen.
  for (const auto& k : saKeys)
    cases.push_back({"sa without " + k, setAll("sa", saKeys, k), saMessage});
  for (const auto& k : vsphereKeys) {
    cases.push_back({"vsphere without " + k, setAll("vsphere", vsphereKeys, k), vsphereMessage});
  }

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new configuration for each case, so the overrides of one case cannot reach the next.
    auto c = Defaults();
    tc.set(*c);
    testutil::LogCapture logs;
    auto made = Get(*c);
    if (tc.err.empty()) {
      ASSERT_TRUE(made) << made.error().text();
      EXPECT_NE(*made, nullptr);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), tc.err);
    // Compares two booleans, so it checks both directions: an unrecognized type must log an ERROR,
    // and the other refusals must only return their error without logging one.
    const bool unknown = tc.err.starts_with("Unrecognized");
    EXPECT_EQ(logs.Text().find("ERROR") != std::string::npos, unknown) << logs.Text();
  }
}

// Groups are tried in the order of their priority names: s0 holds B and C, s1 holds A, s2 holds D.
// Only B and C may change places, so exactly two orders are possible, with A third and D last in
// both.
TEST(GetObjectStore, AWorkerTriesPriorityGroupsInOrderAndAtRandomWithin) {
  auto c = Defaults();
  c->SetMerge("secret_provider^type", "nuvraagent");
  Endpoint(*c, "A", 0, "10.0.0.1", "s1");
  Endpoint(*c, "B", 1, "10.0.0.2", "s0");
  Endpoint(*c, "C", 2, "10.0.0.3", "s0", 7000);
  // Covers three edge cases at once: a record without an ordinal is accepted, a port of -5 falls
  // back to 11251, and an IPv6 address is put in brackets in the URL.
  Endpoint(*c, "D", -1, "fd00::4", "s2", -5);
  std::set<std::vector<std::string>> seen;
  // Builds the list again until both orders have appeared. With an even shuffle, the chance that
  // 64 rounds show only one of them is 2 in 2^64, so the bound only keeps a broken shuffle from
  // looping forever.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    auto clients = nuvraagentStoreClients(*c);
    ASSERT_TRUE(clients) << clients.error().text();
    seen.insert(Endpoints(*clients));
  }
  EXPECT_EQ(seen,
            (std::set<std::vector<std::string>>{
                {"https://10.0.0.2:11251/secret-store", "https://10.0.0.3:7000/secret-store",
                 "https://10.0.0.1:11251/secret-store", "https://[fd00::4]:11251/secret-store"},
                {"https://10.0.0.3:7000/secret-store", "https://10.0.0.2:11251/secret-store",
                 "https://10.0.0.1:11251/secret-store", "https://[fd00::4]:11251/secret-store"},
            }));
  // The client keys sign with the record's key and no role.
  c->SetMerge(kBase + "access_key_id", "id");
  // The keys are read when the clients are made, so a new list is needed after this change; the
  // earlier lists were built without them.
  c->SetMerge(kBase + "secret_access_key", "secret");
  auto clients = nuvraagentStoreClients(*c);
  ASSERT_TRUE(clients);
  EXPECT_EQ((*clients)[0]->AccessKey.AccessKeyID, "id");
  EXPECT_EQ((*clients)[0]->AccessKey.SecretAccessKey, "secret");
  EXPECT_EQ((*clients)[0]->AccessKey.Role, "");
  EXPECT_NE((*clients)[0]->HTTPClient, (*clients)[1]->HTTPClient) << "one client per endpoint";
}

// The master's ordinal is 1, so b-own and c-own-secondary are its own addresses and come right
// after the loopback server. The record with ordinal 0 and the one without an ordinal count as the
// others, whatever their priority.
TEST(GetObjectStore, AMasterTriesItsOwnServerThenItsAddressesThenTheOthers) {
  auto c = Defaults();
  c->SetMerge("secret_provider^type", "nuvraagent");
  c->SetMerge("is_master", true);
  c->SetMerge("node_ordinal", 1);
  Endpoint(*c, "a-master0", 0, "10.0.0.10");
  Endpoint(*c, "b-own", 1, "10.0.0.11");
  Endpoint(*c, "c-own-secondary", 1, "10.0.1.11", "secondary");
  Endpoint(*c, "d-shared", -1, "masters.example", "default");
  auto clients = nuvraagentStoreClients(*c);
  ASSERT_TRUE(clients) << clients.error().text();
  const std::vector<std::string> own = {"https://127.0.0.1:11251/secret-store",
                                        "https://10.0.0.11:11251/secret-store",
                                        "https://10.0.1.11:11251/secret-store"};
  auto got = Endpoints(*clients);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), own);
  // Compared as a set, because the order between these two is not part of what the test fixes.
  EXPECT_EQ((std::set<std::string>{got[3], got[4]}),
            (std::set<std::string>{"https://10.0.0.10:11251/secret-store",
                                   "https://masters.example:11251/secret-store"}));

  // The provider's own port replaces 11251 both for the loopback server and for records that carry
  // no port, such as b-own.
  c->SetMerge(kBase + "port", 12000);
  got = Endpoints(*nuvraagentStoreClients(*c));
  EXPECT_EQ(got[0], "https://127.0.0.1:12000/secret-store");
  EXPECT_EQ(got[1], "https://10.0.0.11:12000/secret-store");

  // The same configuration on a worker: the loopback server is left out.
  c->SetMerge("is_master", false);
  // Five clients less the loopback one leaves the four configured records. A worker gives its
  // node_ordinal no loopback entry even though the key is still set.
  got = Endpoints(*nuvraagentStoreClients(*c));
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "https://127.0.0.1:12000/secret-store"), 0);
}

// Real requests: a master reaches its own server on the loopback address
// when its configured endpoints fail; the clients trust the configured
// authorities and, without any, the platform's roots only.
TEST(GetObjectStore, TheStoreReachesTheServersItNames) {
  auto served = std::make_shared<object_store::InMemStore>();
  ASSERT_TRUE(served->PutObject("data/node/check", "ok", kTime));
  store_testing::ServedStore server(served);
  // Holds a port open without answering, so a request to it has to fail by itself rather than
  // reach some other program that took the port.
  testutil::LoopbackListener dead(false);  // held, never answering

  auto c = Defaults();
  c->SetMerge("secret_provider^type", "nuvraagent");
  c->SetMerge("is_master", true);
  c->SetMerge("node_ordinal", 0);
  // The loopback client takes its port from here, which leads it to the test server. The record m0
  // below names the same address but carries its own port, so it leads to the dead listener
  // instead.
  c->SetMerge(kBase + "port", server.port());
  c->SetMerge(kBase + "tls_certs", store_testing::CAPEM());
  c->SetMerge(kBase + "access_key_id", store_testing::kMasterKey.AccessKeyID);
  c->SetMerge(kBase + "secret_access_key", store_testing::kMasterKey.SecretAccessKey);
  Endpoint(*c, "m0", 0, "127.0.0.1", "default", dead.port());

  auto master = Get(*c);
  ASSERT_TRUE(master) << master.error().text();
  // Succeeds only through the loopback client, since the one configured record points at the dead
  // listener.
  auto got = (*master)->GetObject("data/node/check");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Content, "ok");
  EXPECT_TRUE((*master)->Close());

  // The store is built anew because the role decides its client list. As a worker it has only m0,
  // so the same read must fail.
  c->SetMerge("is_master", false);
  auto worker = Get(*c);
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_FALSE((*worker)->GetObject("data/node/check")) << "only the dead endpoint is named";

  for (const std::string certs : {"", "not a certificate"}) {
    // Back to a master, so that the live server is on the list again and its absence cannot
    // explain the failure that follows.
    c->SetMerge("is_master", true);
    c->SetMerge(kBase + "tls_certs", certs);
    auto untrusted = Get(*c);
    // Building the store succeeds even with text that is no certificate; the failure shows only
    // when a request is made.
    ASSERT_TRUE(untrusted);
    auto refused = (*untrusted)->GetObject("data/node/check");
    ASSERT_FALSE(refused) << "tls_certs " << certs;
    // A failed connection must not look like a missing object, or a caller could conclude that the
    // secret was never stored.
    EXPECT_FALSE(object_store::IsNotExist(refused.error()));
  }
}

}  // namespace
}  // namespace nuvra::secret_provider
