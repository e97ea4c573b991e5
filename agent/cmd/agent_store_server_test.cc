/*
 * Runs the agent's secret-store HTTPS server on loopback ports and checks its answers as a lone
 * master over a directory, as one of several replicating masters, and in the in-memory emergency
 * mode. The fixture supplies a configuration, a client and a factory; the factory hands the server
 * a fake replication layer and keeps a pointer to it, so a test can send requests from outside and
 * steer what happens behind them. A server is created, then started, then stopped, and stopping
 * also works without a start. The remaining tests check peer addresses, peer stores and client
 * time limits without that server.
 */
#include "agent/cmd/agent_store_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/pkg/config/config.h"
#include "common/pkg/object-store/agent-store/test_server.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/multi_store.h"
#include "common/pkg/object-store/resync_filter_store.h"
#include "testing/testutil/loopback.h"

namespace nuvra::cmd {
namespace {

namespace store_testing = agent_store::testing;
using object_store::Time;

const Time kTime = Time(std::chrono::seconds(1765785909));

// The emergency store narrows what may be written and deleted, while reads and listings stay open.
// The expected messages embed kEmergencyWritableKeys itself, so a changed pattern changes them
// too.
TEST(EmergencyStore, WritesOnlyTheMastersStatusFiles) {
  const std::string pattern = kEmergencyWritableKeys;
  struct Case {
    std::string key;
    std::string err;  // empty: stored
  };
  // The message shows which check refused a key. The number may have several digits but no leading
  // zero: agent-12 is stored, agent-01 is refused by the pattern.
  const std::vector<Case> cases = {
      {"data/master/status-master-seeder-0.yaml", ""},
      {"data/master/status-master-agent-12.yaml", ""},
      {"data/master/./status-master-agent-3.yaml",
       "Path error: double slash, parent dirs, etc are not allowed"},
      {"data/master/status-master-agent-01.yaml", "Cannot store files other than " + pattern},
      {"data/master/manifest.yaml", "Cannot store files other than " + pattern},
      {"data/node/node.tgz", "Cannot store files other than " + pattern},
      {"data/master/status-master-kubelet-1.yaml", "Cannot store files other than " + pattern},
      // Passes the pattern, then fails the store's own key rule.
      {"/data/master/status-master-agent-1.yaml", "Path error: absolute paths are not allowed"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so no key can be found because an earlier case left it there.
    EmergencyInMemLocalObjectStore store;
    auto put = store.PutObject(c.key, "status", kTime);
    if (c.err.empty()) {
      ASSERT_TRUE(put) << c.key << ": " << put.error().text();
      EXPECT_EQ(store.GetObject(c.key)->Content, "status");
      EXPECT_TRUE(store.DeleteObject(c.key)) << c.key;
    } else {
      ASSERT_FALSE(put) << c.key;
      EXPECT_EQ(put.error().text(), c.err) << c.key;
    }
  }
  EmergencyInMemLocalObjectStore store;
  auto del = store.DeleteObject("data/node/node.tgz");
  // Deleting is refused by key before existence matters: the store is empty, yet the error is the
  // pattern's and not a missing object. Its text differs from the one for a refused write.
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "Cannot store and delete files other than " + pattern);
  // Reads work for every key.
  EXPECT_TRUE(object_store::IsNotExist(store.GetObject("data/node/node.tgz").error()));
  EXPECT_TRUE(store.ListObjects(""));
}

// A replication layer that forwards to the own store and reports what the
// server does with it.
class FakeResync : public object_store::ResyncingStore {
 public:
  // Keeps the settings the server passed in, so a test can look at the peers, the ordinal and the
  // interval that were derived from the configuration.
  explicit FakeResync(object_store::ResyncSettings s) : settings(std::move(s)) {}
  Status Close() override { return settings.Store->Close(); }
  Status DeleteObject(const std::string& key) override { return settings.Store->DeleteObject(key); }
  Result<object_store::Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override {
    // The counter goes up before the wait begins, so a test that sees held above zero knows a
    // request is inside the store and will stay there until hold is cleared.
    if (hold) {
      ++held;
      while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return settings.Store->GetObjectIfModified(key, etag);
  }
  Result<object_store::ObjectInfo> GetObjectInfo(const std::string& key) override {
    return settings.Store->GetObjectInfo(key);
  }
  Result<std::vector<object_store::ObjectInfo>> ListObjects(const std::string& prefix) override {
    return settings.Store->ListObjects(prefix);
  }
  Status PutObject(const std::string& key, std::string content, Time t) override {
    return settings.Store->PutObject(key, std::move(content), t);
  }
  // Starting and stopping are just counted; no background pass runs, so nothing changes the store
  // between two requests of a test.
  void StartResyncProcess() override { ++started; }
  void StopResyncProcess() override { ++stopped; }
  object_store::ResyncProcessStatus ProcessStatus() const override {
    object_store::ResyncProcessStatus s;
    // The position in the list is the master's ordinal: entry 0 has no error and entry 1 carries
    // one. The server's ProcessStatus must hand this on unchanged.
    s.Last.PeerSyncErrors = {std::nullopt, Error("master 1 unreachable")};
    return s;
  }
  bool FullResyncCompleted() const override { return completed; }

  object_store::ResyncSettings settings;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  // Stands for the end of the first full pass. It starts false, and the server refuses reads of
  // ordinary keys until a test sets it.
  std::atomic<bool> completed{false};
  // Reads wait while hold is set.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
};

class AgentStoreServerTest : public ::testing::Test {
 protected:
  // The defaults give a single master with ordinal 0. Ordinals count from zero, so cfg(3, 1) is
  // the second of three and cfg(3, 3) is out of range.
  std::shared_ptr<config::Config> cfg(int masters = 1, int ordinal = 0) {
    auto c = config::New();
    c->SetMerge("is_master", true);
    c->SetMerge("master_number", masters);
    c->SetMerge("node_ordinal", ordinal);
    c->SetMerge("secret_provider^type", "nuvraagent");
    c->SetMerge(base + "tls_certs", store_testing::ServerCertPEM());
    c->SetMerge(base + "tls_key", store_testing::ServerKeyPEM());
    c->SetMerge(base + "bind_address", "127.0.0.1");
    // With -1 no fixed port is named, so tests can run side by side; client() asks the listener
    // which port it really got.
    c->SetMerge(base + "port", -1);
    c->SetMerge(base + "local_storage_path", dir.path());
    c->SetMerge(base + "access_key_id", store_testing::kMasterKey.AccessKeyID);
    c->SetMerge(base + "secret_access_key", store_testing::kMasterKey.SecretAccessKey);
    // Each key is filed under its role's name, and the role is also written as a value next to the
    // identifier and the secret.
    for (const auto& k : {store_testing::kMasterKey, store_testing::kNodeKey}) {
      c->SetMerge(base + "access_keys^" + k.Role + "^access_key_id", k.AccessKeyID);
      c->SetMerge(base + "access_keys^" + k.Role + "^secret_access_key", k.SecretAccessKey);
      c->SetMerge(base + "access_keys^" + k.Role + "^role", k.Role);
    }
    return c;
  }

  std::shared_ptr<agent_store::RemoteStoreClient> client(AgentStoreHTTPSServer& s,
                                                         const agent_store::AccessKey& key) {
    // The port is read from the live listener, so call this after Start and before Stop.
    const int port = s.httpsServer->GetListener()->port;
    return std::make_shared<agent_store::RemoteStoreClient>(
        "https://127.0.0.1:" + std::to_string(port) + "/secret-store", key,
        store_testing::TrustingClient());
  }

  // The returned function captures the fixture and fills in resync when the server calls it. A
  // resync that is still null therefore proves that the server never asked for replication.
  NewResyncStoreFunc fakeFactory() {
    return [this](object_store::ResyncSettings s)
               -> Result<std::shared_ptr<object_store::ResyncingStore>> {
      resync = std::make_shared<FakeResync>(std::move(s));
      return resync;
    };
  }

  const std::string base = "secret_provider^nuvraagent^";
  testutil::TempDir dir;
  // Shared with the server, so its counters and flags can still be read after Stop.
  std::shared_ptr<FakeResync> resync;
};

TEST_F(AgentStoreServerTest, SingleMasterServesItsDirectory) {
  auto made = createNewAgentStoreServer(false, *cfg(), fakeFactory());
  ASSERT_TRUE(made) << made.error().text();
  AgentStoreHTTPSServer& s = **made;
  EXPECT_FALSE(s.emergency());
  EXPECT_FALSE(s.resyncFilter);
  // With one master the factory is not called at all, which leaves no filter and no process status
  // to report.
  EXPECT_FALSE(resync) << "no replication with one master";
  EXPECT_FALSE(s.ProcessStatus());
  ASSERT_TRUE(s.Start());
  // Completion means the server has ended, not that it is ready: it is false while serving and
  // turns true after Stop.
  EXPECT_FALSE(s.HasCompleted());

  auto master = client(s, store_testing::kMasterKey);
  ASSERT_TRUE(master->PutObject("data/node/node.tgz", "package", kTime));
  // Read straight from the disk: the object key is the path below the storage directory, and the
  // content is stored as it is.
  EXPECT_EQ(testutil::ReadFile(dir / "data/node/node.tgz"), "package");
  // A keep-alive connection stays open; Stop cuts it and joins the threads.
  ASSERT_TRUE(master->GetObject("data/node/node.tgz"));
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(s.HasCompleted());
  // The same client fails now, which shows that its kept connection was cut and that no new one is
  // accepted.
  EXPECT_FALSE(master->GetObject("data/node/node.tgz"));
}

TEST_F(AgentStoreServerTest, CreationFailures) {
  struct Case {
    const char* what;
    std::shared_ptr<config::Config> c;
    bool emergency;
    std::string err;
  };
  auto noPath = cfg();
  noPath->SetMerge(base + "local_storage_path", "");
  // The ordinal 1 of 3 is valid here, so the refusal can come from the master check alone.
  auto notMaster = cfg(3, 1);
  notMaster->SetMerge("is_master", false);
  const std::vector<Case> cases = {
      {"no storage path", noPath, false,
       "secret_provider.nuvraagent.local_storage_path is not defined in the config, secret "
       "server cannot be initialized"},
      {"ordinal out of range", cfg(3, 3), false,
       "Incorrect configuration, master_number=3, node_ordinal=3"},
      {"not a master", notMaster, false,
       "Cannot creare HTTP(S) server for nuvra agent secret store synchronization: Agent store "
       "can only be started on a master"},
  };
  for (const auto& c : cases) {
    auto made = createNewAgentStoreServer(c.emergency, *c.c, fakeFactory());
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().text(), c.err) << c.what;
  }
  // None of the three failing creations got as far as calling the factory, so a refused server
  // leaves no replication layer behind.
  EXPECT_FALSE(resync) << "the non-master never replicates";

  // Emergency mode needs no directory.
  auto emergency = createNewAgentStoreServer(true, *noPath, fakeFactory());
  ASSERT_TRUE(emergency) << emergency.error().text();
  EXPECT_TRUE((*emergency)->emergency());
  ASSERT_TRUE((*emergency)->Stop()) << "a server that never started stops too";

  // By default several masters get the real replication layer.
  auto multi = createNewAgentStoreServer(false, *cfg(2, 0));
  // No factory is passed, so the default one runs. No endpoints are configured for the second
  // master either, and the server must still start and stop.
  ASSERT_TRUE(multi) << multi.error().text();
  EXPECT_TRUE(
      std::dynamic_pointer_cast<object_store::ResyncFilterObjectStore>((*multi)->resyncFilter));
  ASSERT_TRUE((*multi)->Start());
  ASSERT_TRUE((*multi)->Stop());
}

TEST_F(AgentStoreServerTest, EmergencyModeAnswersOnlyForStatusAndDiscovery) {
  auto made = createNewAgentStoreServer(true, *cfg(), fakeFactory());
  ASSERT_TRUE(made) << made.error().text();
  AgentStoreHTTPSServer& s = **made;
  ASSERT_TRUE(s.Start());
  auto master = client(s, store_testing::kMasterKey);
  ASSERT_TRUE(master->PutObject("data/master/status-master-seeder-0.yaml", "status", kTime));
  auto status = master->GetObject("data/master/status-master-seeder-0.yaml");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->Content, "status");
  // A discovery key is answered with a plain "not found", unlike the keys below, because emergency
  // mode lets such reads through to its empty store.
  EXPECT_TRUE(
      object_store::IsNotExist(master->GetObjectInfo("data/node/discovery-master-0.yaml").error()));

  for (const std::string key :
       {"data/node/node.tgz", "data/node/check", "data/master/manifest.yaml"}) {
    auto got = master->GetObject(key);
    ASSERT_FALSE(got) << key;
    EXPECT_NE(got.error().text().find("503(503 Service Unavailable)"), std::string::npos)
        << got.error().text();
    // A refused key must not look like a missing one: a caller told "not found" could conclude
    // that the object does not exist, while 503 says that this server cannot tell.
    EXPECT_FALSE(object_store::IsNotExist(got.error()));
    auto put = master->PutObject(key, "x", kTime);
    ASSERT_FALSE(put) << key;
    EXPECT_NE(put.error().text().find("503"), std::string::npos);
  }
  // Listing is refused even for the directory that holds the readable status file, since the
  // answer would be incomplete.
  auto list = master->ListObjects("data/master/");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("503"), std::string::npos);
  ASSERT_TRUE(s.Stop());
}

TEST_F(AgentStoreServerTest, SeveralMastersReplicateAndWaitForTheFirstFullPass) {
  auto c = cfg(3, 1);
  // The endpoint with an ordinal belongs to that master. The shared one has none, so it cannot be
  // tied to a peer and becomes the single discovery store.
  c->SetMerge(base + "endpoints^m0^ordinal", 0);
  c->SetMerge(base + "endpoints^m0^static_address", "10.0.0.10");
  c->SetMerge(base + "endpoints^shared^static_address", "masters.example");
  auto made = createNewAgentStoreServer(false, *c, fakeFactory());
  ASSERT_TRUE(made) << made.error().text();
  AgentStoreHTTPSServer& s = **made;
  ASSERT_TRUE(resync);
  EXPECT_EQ(s.resyncFilter, resync);
  EXPECT_EQ(resync->settings.CurrentMasterOrdinal, 1);
  // One slot per master, indexed by ordinal. Slot 1 is this master and holds its own file store;
  // slot 2 has no endpoint of its own but still gets a store object, so no slot is null.
  ASSERT_EQ(resync->settings.PeerStores.size(), 3u);
  EXPECT_EQ(resync->settings.PeerStores[1], resync->settings.Store);
  EXPECT_TRUE(std::dynamic_pointer_cast<object_store::FSLocalStore>(resync->settings.Store));
  EXPECT_TRUE(std::dynamic_pointer_cast<object_store::MultiStore>(resync->settings.PeerStores[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<object_store::MultiStore>(resync->settings.PeerStores[2]));
  EXPECT_EQ(resync->settings.DiscoveryStores.size(), 1u);
  EXPECT_EQ(resync->settings.FullResyncInterval, Duration{60 * Duration::kSecond});

  ASSERT_TRUE(s.Start());
  EXPECT_EQ(resync->started, 1);
  auto status = s.ProcessStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Last.PeerSyncErrors[1]->text(), "master 1 unreachable");

  auto master = client(s, store_testing::kMasterKey);
  // Writes are accepted before the first full pass has completed; reads of ordinary keys and
  // listings are not, because this master may still lack objects that its peers hold.
  ASSERT_TRUE(master->PutObject("data/master/discovery-master-1.yaml", "me", kTime));
  EXPECT_FALSE(master->GetObject("data/node/node.tgz"));
  EXPECT_NE(master->GetObject("data/node/node.tgz").error().text().find("503"), std::string::npos);
  EXPECT_FALSE(master->ListObjects(""));
  resync->completed = true;
  // The same key that gave 503 now gives "not found": after a full pass its absence is a real
  // answer.
  EXPECT_TRUE(object_store::IsNotExist(master->GetObject("data/node/node.tgz").error()));
  auto list = master->ListObjects("");
  ASSERT_TRUE(list) << list.error().text();
  // The one object is the discovery file written while the server was still refusing reads.
  EXPECT_EQ(list->size(), 1u);

  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(resync->stopped, 1);
}

// Stop does not wait for a request the store holds up: the port is free
// and the connection cut when it returns.
TEST_F(AgentStoreServerTest, StopDoesNotWaitForRequestsInProgress) {
  auto c = cfg(3, 1);
  c->SetMerge(base + "endpoints^shared^static_address", "masters.example");
  auto made = createNewAgentStoreServer(false, *c, fakeFactory());
  ASSERT_TRUE(made) << made.error().text();
  AgentStoreHTTPSServer& s = **made;
  ASSERT_TRUE(s.Start());
  // Without this the server would answer 503 before reaching the store, held would stay at zero
  // and the loop below would never end.
  resync->completed = true;
  resync->hold = true;
  // Fetched before Stop, since the port has to be tried again once the listener is closed.
  const int port = s.httpsServer->GetListener()->port;
  std::thread reader([&] { (void)client(s, store_testing::kMasterKey)->GetObject("data/node/x"); });
  while (resync->held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(s.HasCompleted());
  EXPECT_FALSE(testutil::CanConnect(port));
  // Stop has returned while the read is still waiting. Clearing hold lets it finish before the
  // fixture and its store go away.
  resync->hold = false;
  reader.join();
}

// A write that a crash cut short leaves a temporary file; the next server
// on the directory removes it.
TEST_F(AgentStoreServerTest, StaleTemporaryFilesGoAtStartUp) {
  std::filesystem::create_directories(dir / "data/node");
  std::ofstream(dir / "data/node/node.tgz") << "package";
  std::ofstream(dir / "data/node/~tmpnode.tgz4711") << "half a package";
  // Makes the temporary file more than a second old by the time the server is created.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto made = createNewAgentStoreServer(false, *cfg(), fakeFactory());
  ASSERT_TRUE(made) << made.error().text();
  // Already gone although Start was not called: the clean-up belongs to creation. The finished
  // file next to it must survive.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/node/~tmpnode.tgz4711"));
  EXPECT_EQ(testutil::ReadFile(dir / "data/node/node.tgz"), "package");
  ASSERT_TRUE((*made)->Stop());
}

TEST_F(AgentStoreServerTest, PeerEndpoints) {
  auto c = cfg(3, 0);
  auto ep = [&](const std::string& name, int ordinal, const std::string& address,
                const std::string& priority, int port = 0) {
    const std::string k = base + "endpoints^" + name + "^";
    // The value -2 means that the ordinal is left out of the configuration, which is not the same
    // as setting any number.
    if (ordinal != -2) c->SetMerge(k + "ordinal", ordinal);
    c->SetMerge(k + "static_address", address);
    if (!priority.empty()) c->SetMerge(k + "priority", priority);
    if (port) c->SetMerge(k + "port", port);
  };
  ep("b", 1, "10.0.0.2", "p2");
  ep("a", 1, "10.0.0.1", "p1");
  ep("c", 1, "10.0.0.3", "p1", 7000);
  // Two entries that must vanish: "own" points at the calling master 0, and "beyond" has ordinal 3
  // where three masters end at 2.
  ep("own", 0, "10.0.0.100", "");
  ep("beyond", 3, "10.0.0.30", "");
  ep("d", -2, "lb.example", "");
  ep("v6", 2, "fd00::2", "");
  c->SetMerge(base + "port", 11251);
  // Discovered addresses are indexed by ordinal, so the third entry belongs to master 2. It is
  // added after that master's static endpoint and uses the common port.
  c->SetMerge("master_addresses^nuvra_dynamic_master_discovery",
              std::vector<std::string>{"", "", "10.9.9.2"});

  auto urls = getPeerEndpointsForSync(0, 3, *c);
  ASSERT_TRUE(urls) << urls.error().text();
  ASSERT_EQ(urls->peers.size(), 3u);
  EXPECT_TRUE(urls->peers[0].empty());
  ASSERT_EQ(urls->peers[1].size(), 3u);
  // Compared as a set because the two p1 endpoints come in random order. The p2 endpoint is always
  // third, although it was configured first.
  EXPECT_EQ((std::set<std::string>{urls->peers[1][0], urls->peers[1][1]}),
            (std::set<std::string>{"https://10.0.0.1:11251/secret-store",
                                   "https://10.0.0.3:7000/secret-store"}));
  EXPECT_EQ(urls->peers[1][2], "https://10.0.0.2:11251/secret-store");
  EXPECT_EQ(urls->peers[2], (std::vector<std::string>{"https://[fd00::2]:11251/secret-store",
                                                      "https://10.9.9.2:11251/secret-store"}));
  EXPECT_EQ(urls->discovery, (std::vector<std::string>{"https://lb.example:11251/secret-store"}));

  // Both orders of the priority group come up.
  std::set<std::string> firsts;
  // If both orders are equally likely, 64 equal results in a row have a chance of 2 in 2^64, so
  // the test does not fail by luck.
  for (int i = 0; i < 64 && firsts.size() < 2; ++i)
    firsts.insert(getPeerEndpointsForSync(0, 3, *c)->peers[1][0]);
  EXPECT_EQ(firsts.size(), 2u);

  c->SetMerge("nuvra^features^master_autodiscovery", "false");
  urls = getPeerEndpointsForSync(0, 3, *c);
  EXPECT_EQ(urls->peers[2], (std::vector<std::string>{"https://[fd00::2]:11251/secret-store"}));

  // A master without endpoints gets a fail-over store over nothing.
  auto stores = getPeerObjectStoresForSync(1, 2, *cfg(2, 1));
  ASSERT_TRUE(stores) << stores.error().text();
  // The caller's own slot is null here; the server puts its local store there when it builds the
  // replication settings.
  EXPECT_FALSE(stores->peers[1]);
  // The store exists but has nothing to ask, so the failure shows up at the first request and not
  // while the stores are built.
  auto lone = stores->peers[0]->GetObject("data/node/check");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().text(), object_store::ErrNoStores().text());
}

// The peer clients trust the configured certificates, and without any the
// system's roots with the host name checked: the test authority is then
// not trusted.
TEST_F(AgentStoreServerTest, PeerStoresReachTheOtherMasters) {
  auto peerStore = std::make_shared<object_store::InMemStore>();
  ASSERT_TRUE(peerStore->PutObject("data/master/status-master-agent-1.yaml", "peer", kTime));
  store_testing::ServedStore peer(peerStore);
  auto c = cfg(2, 0);
  c->SetMerge(base + "endpoints^m1^ordinal", 1);
  c->SetMerge(base + "endpoints^m1^static_address", "127.0.0.1");
  c->SetMerge(base + "endpoints^m1^port", peer.port());
  c->SetMerge(base + "tls_certs", store_testing::CAPEM());

  auto trusted = getPeerObjectStoresForSync(0, 2, *c);
  ASSERT_TRUE(trusted);
  auto got = trusted->peers[1]->GetObject("data/master/status-master-agent-1.yaml");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Content, "peer");

  // Both values still build the stores without an error; the failure comes with the request, when
  // the peer's certificate is refused.
  for (const std::string certs : {"", "not a certificate"}) {
    c->SetMerge(base + "tls_certs", certs);
    auto untrusted = getPeerObjectStoresForSync(0, 2, *c);
    ASSERT_TRUE(untrusted);
    auto refused = untrusted->peers[1]->GetObject("data/master/status-master-agent-1.yaml");
    ASSERT_FALSE(refused) << "tls_certs " << certs;
    // A refused connection must stay distinct from a missing object, or a pass would take the peer
    // for an empty one.
    EXPECT_FALSE(object_store::IsNotExist(refused.error()));
  }
}

// Requests to another master are bounded from connect to the last byte.
TEST(PeerClients, EveryRequestHasItsLimits) {
  const http::ClientOptions o = peerHTTPClientOptions(nullptr);
  EXPECT_GT(o.connect_timeout.ns, 0);
  EXPECT_GT(o.tls_handshake_timeout.ns, 0);
  EXPECT_GT(o.stall_timeout.ns, 0);
  EXPECT_GT(o.request_timeout.ns, 0);
  // The added nanosecond makes the bound inclusive: exactly 60 seconds passes, anything longer
  // fails.
  EXPECT_LT(o.request_timeout.ns, 60 * Duration::kSecond + 1)
      << "a pass waits at most this long for a stalled master";
  EXPECT_TRUE(o.tls.verify_peer) << "the peers' certificates are still checked";
}

// A master that accepts connections and never answers: its request times
// out, the fail-over goes on to the next endpoint of that master, and a
// pass still brings the other master its files.
TEST(PeerClients, AStalledMasterTimesOutAndTheOthersAreServed) {
  testutil::LoopbackListener stalled;  // listening, never accepting
  auto peerStore = std::make_shared<object_store::InMemStore>();
  store_testing::ServedStore healthy(peerStore);

  http::ClientOptions o = peerHTTPClientOptions(nullptr);
  // Shortened so that the test takes seconds at most. The request limit stays above the two
  // others, since it spans the whole exchange.
  o.connect_timeout = Duration{200 * Duration::kMillisecond};
  o.tls_handshake_timeout = Duration{200 * Duration::kMillisecond};
  o.request_timeout = Duration{1 * Duration::kSecond};
  o.tls.verify_peer = nullptr;
  o.tls.insecure_skip_verify = true;
  auto http = http::NewClient(o);
  auto clientAt = [&](int port) {
    return std::make_shared<agent_store::RemoteStoreClient>(
        "https://127.0.0.1:" + std::to_string(port) + "/secret-store", store_testing::kMasterKey,
        http);
  };
  auto lone = clientAt(stalled.port());
  // The system completes the TCP connection for a listening socket even if nobody accepts it, so
  // connecting works and the wait begins in the TLS handshake.
  auto timedOut = lone->GetObjectInfo("data/node/check");
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrorKind::kTimeout)) << timedOut.error().text();

  // Master 1 behind two endpoints, the stalled one first.
  auto master1 = object_store::NewMultiStore({lone, clientAt(healthy.port())}, true);
  EXPECT_TRUE(object_store::IsNotExist(master1->GetObjectInfo("data/node/check").error()))
      << "the timeout is no answer; the next endpoint gives one";

  // Master 2 stalled behind its one endpoint; master 0 is this one.
  auto local = std::make_shared<object_store::InMemStore>();
  object_store::DistributedController c;
  c.CurrentMasterOrdinal = 0;
  // The order is by ordinal: 0 is the local store, 1 the pair of endpoints with a healthy second
  // one, 2 the stalled endpoint alone.
  c.PeerStores = {local, std::shared_ptr<object_store::ObjectStore>(std::move(master1)),
                  clientAt(stalled.port())};
  object_store::UpdatedObjects updated;
  for (const std::string key :
       {"data/node/a", "data/node/b", "data/master/status-master-agent-0.yaml"}) {
    ASSERT_TRUE(local->PutObject(key, key, kTime));
    updated[key] = true;
  }
  auto st = c.ResyncPartial(&updated, nullptr);
  // Err is for the pass as a whole and stays empty: an unreachable peer is recorded in that peer's
  // slot and does not fail the pass.
  EXPECT_FALSE(st.Err);
  // The text after << is evaluated only if the check fails, so the empty error is not dereferenced
  // when all is well.
  EXPECT_FALSE(st.PeerSyncErrors[1]) << st.PeerSyncErrors[1]->text();
  ASSERT_TRUE(st.PeerSyncErrors[2]);
  EXPECT_TRUE(st.PeerSyncErrors[2]->Is(ErrorKind::kTimeout));
  // Looks into the store behind the healthy endpoint: each key arrived there even though that
  // master's first endpoint timed out.
  for (const auto& [key, flag] : updated) {
    auto got = peerStore->GetObject(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(got->Content, key);
  }
}

}  // namespace
}  // namespace nuvra::cmd
