/*
 * Tests the Azure store with Blob storage played by azurite and with Azure AD and Resource Manager
 * played by an in-process fake. Env starts both once per binary and points the process-wide
 * options at them, and NewStore then builds each store through the real credentials path and
 * creates its container. The store tests cover the shared contract, paging, service times and
 * tags, and a missing container. The key-cache tests swap in options on a fake clock, count the
 * requests the fake receives, and put the normal options back afterwards.
 */
#include "common/pkg/object-store/azure_sa_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "testing/fake-azure/fake_azure.h"
#include "testing/npm/npm_peer.h"
#include "testing/object-store-contract/object_store_contract.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::object_store {
namespace {

using contract::ContractCaseName;
using contract::ObjectStoreContractTest;
using contract::StoreFactory;
using contract::StoreTraits;
using namespace std::chrono_literals;

const std::string kAccount = "nuvrasecrets";
// A fixed 64-byte key; azurite and Resource Manager both know it.
const std::string kKey =
    Base64Encode(std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

// An empty answer means the tests can run; anything else is the reason given for skipping.
std::string NoNode() {
  return testutil::HaveNode() ? "" : "node is not installed: azurite cannot run";
}

// Azure AD and Resource Manager (the fake) and Blob storage (azurite), one
// of each for the whole binary.
struct Azure {
  fake_azure::FakeAzure fake;
  std::unique_ptr<testutil::NpmPeer> blobs;

  Azure() {
    // Only the first entry holds the key azurite is started with, so a store that picked the
    // second would have its signed requests refused.
    fake.SetStorageAccountKeys(
        kAccount, {{{"keyName", "key1"}, {"value", kKey}, {"permissions", "FULL"}},
                   {{"keyName", "key2"}, {"value", "c2Vjb25k"}, {"permissions", "FULL"}}});
    auto p = testutil::NpmPeer::StartAzurite({kAccount + ":" + kKey});
    if (!p) {
      ADD_FAILURE() << p.error().text();
      std::abort();
    }
    blobs = std::move(*p);
  }

  AzureSAOptions Options(const Clock* clock = nullptr) const {
    AzureSAOptions o;
    o.ActiveDirectoryEndpoint = fake.LoginURL();
    o.ResourceManagerEndpoint = fake.ResourceManagerURL();
    const std::string url = blobs->URL();
    // The lambda copies the URL, so the options do not depend on this object. The account goes
    // into the path, as azurite serves all accounts from one address.
    o.BlobEndpoint = [url](const std::string& account) { return url + "/" + account; };
    o.Time.Source = clock;
    return o;
  }

  // An empty clientID stands for the fake's own. The container is not contacted during
  // construction, so it need not exist.
  Result<std::unique_ptr<ObjectStore>> Build(const std::string& account,
                                             const std::string& container,
                                             const std::string& clientID = "") {
    const fake_azure::Credentials c = fake.GetCredentials();
    return NewAzureSAObjectStoreFromAADCredentials(
        c.TenantID, fake.SubscriptionID(), clientID.empty() ? c.ClientID : clientID, c.ClientSecret,
        fake.ResourceGroup(), account, container);
  }
};

// Destroyed at exit, which stops azurite and removes its directory.
Azure& Env() {
  static Azure azure;
  // The options need the URLs of the running servers, so they are set after azure is built. Being
  // a static, this happens once, and later calls of Env do not undo options a test has set.
  static const bool optionsSet = [] {
    SetAzureSAOptions(azure.Options());
    return true;
  }();
  (void)optionsSet;
  return azure;
}

// A store of a new, empty container.
std::shared_ptr<AzureSAObjectStore> NewStore() {
  static std::atomic<int> next{0};
  auto built = Env().Build(kAccount, "container-" + std::to_string(next++));
  if (!built) {
    ADD_FAILURE() << built.error().text();
    return nullptr;
  }
  // The factory returns the interface; the cast gives the tests access to Client and
  // ContainerName.
  auto store = std::dynamic_pointer_cast<AzureSAObjectStore>(
      std::shared_ptr<ObjectStore>(std::move(*built)));
  // Building a store does not create its container, so it is done here. The counter makes each
  // name new within the run.
  if (auto st = store->Client->CreateContainer(store->ContainerName); !st) {
    ADD_FAILURE() << st.error().text();
    return nullptr;
  }
  return store;
}

// Azure gives a blob a new tag on every write, even for the same bytes, so besides the time and
// the hash the suite must not expect equal content to have equal tags.
StoreTraits AzureTraits() {
  StoreTraits t;
  t.keeps_mod_time = false;
  t.keeps_sha256 = false;
  t.etag_is_sha256 = false;
  t.etag_follows_content = false;
  return t;
}

INSTANTIATE_TEST_SUITE_P(Azure, ObjectStoreContractTest,
                         ::testing::Values(StoreFactory{
                             "AzureSAObjectStoreOnAzurite",
                             [] { return std::shared_ptr<ObjectStore>(NewStore()); }, AzureTraits(),
                             NoNode}),
                         ContractCaseName);

class AzureSAObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = NoNode(); !why.empty()) GTEST_SKIP() << why;
    store_ = NewStore();
    // A fatal failure in SetUp keeps the test body from running on a null store.
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<AzureSAObjectStore> store_;
};

TEST_F(AzureSAObjectStoreTest, ListingFollowsEveryPage) {
  std::set<std::string> want;
  for (int i = 0; i < 2500; ++i) want.insert(Sprintf("data/node/k%04d", i));
  contract::PutAll(*store_, want);
  // One blob is removed so that the listing must also leave out what was deleted: 2,499 names
  // remain, in pages of 1,000, 1,000 and 499.
  want.erase("data/node/k0007");
  ASSERT_TRUE(store_->DeleteObject("data/node/k0007").has_value());

  // Pages of 1,000 blobs: the listing needs three.
  azureapi::BlobOptions o;
  // The page size belongs to the client, so a second client with small pages reads the container
  // that store_ filled.
  o.AccountName = kAccount;
  o.AccountKey = kKey;
  o.Endpoint = Env().blobs->URL() + "/" + kAccount;
  o.ListPageSize = 1000;
  auto client = azureapi::BlobClient::New(o);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  AzureSAObjectStore paged;
  paged.Client = *client;
  paged.ContainerName = store_->ContainerName;
  auto list = paged.ListObjects("data/");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  std::set<std::string> got;
  for (const auto& i : *list) got.insert(i.Name);
  EXPECT_EQ(got.size(), list->size()) << "a blob was listed twice";
  EXPECT_EQ(got, want);
}

TEST_F(AzureSAObjectStoreTest, ServiceTimesTagsAndSizes) {
  const auto before = std::chrono::system_clock::now() - 5s;
  // The time passed in lies far before the window checked below, so keeping it would fail the
  // test. The content is 10 bytes long, the size expected later.
  ASSERT_TRUE(store_->PutObject("data/client/config", "kubeconfig", Time{} + 1h).has_value());
  auto got = store_->GetObject("data/client/config");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->Info.has_value());
  EXPECT_EQ(got->Info->Size, 10);
  EXPECT_GE(got->Info->ModTime, before);
  EXPECT_TRUE(got->Info->SHA256hash.empty());
  EXPECT_EQ(got->Info->ETag.find('"'), std::string::npos);

  auto list = store_->ListObjects("data/client/");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  // Compares the whole record: a listing and a read must agree on name, size, time and tag, or a
  // tag taken from a listing would be no use for a conditional read.
  EXPECT_EQ((*list)[0], *got->Info);

  auto same = store_->GetObjectIfModified("data/client/config", got->Info->ETag);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_FALSE(same->Info.has_value());
}

// The same 404 is treated in two ways: reading an object reports not-exist, while an upload or a
// listing keeps the service's error, so a wrong container name stays visible.
TEST_F(AzureSAObjectStoreTest, MissingContainer) {
  store_->ContainerName = "no-such-container";
  auto put = store_->PutObject("data/node/node.tgz", "x", Time{});
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().text().starts_with(
      "cannot upload blob: " + Env().blobs->URL() + "/" + kAccount +
      "/no-such-container/data/node/node.tgz: storage: service returned error: StatusCode=404, "
      "ErrorCode=ContainerNotFound"))
      << put.error().text();
  EXPECT_FALSE(IsNotExist(put.error()));
  auto list = store_->ListObjects("data/");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().text().starts_with("cannot get blobs: data/: storage: service"))
      << list.error().text();
  auto info = store_->GetObjectInfo("data/node/node.tgz");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsNotExist(info.error()));
}

// The account-key cache, on a clock of the test's own.
class AzureKeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = NoNode(); !why.empty()) GTEST_SKIP() << why;
    // Env runs while the argument is being worked out, so its one-time options are set first and
    // cannot replace these. The call also starts an empty cache, so keys kept by earlier tests do
    // not count, and ClearCalls then sets the request counts to zero.
    SetAzureSAOptions(Env().Options(&clock_));
    Env().fake.ClearCalls();
  }
  void TearDown() override { SetAzureSAOptions(Env().Options()); }
  int ListKeysCalls() { return Env().fake.Count("arm", "POST", "/listKeys"); }

  // The process-wide options and cache read this clock during a test, so they must be given
  // another one before the fixture is destroyed.
  testutil::FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(AzureKeyCacheTest, OneListKeysPerAccountAndHour) {
  ASSERT_TRUE(Env().Build(kAccount, "c").has_value());
  EXPECT_EQ(ListKeysCalls(), 1);
  // Taken after the first build, which did need a token; the later comparison shows that builds
  // with a kept key do not log in again.
  const int tokens = Env().fake.Count("login", "POST", "");
  // A kept key needs no request at all, whoever asks.
  ASSERT_TRUE(Env().Build(kAccount, "other").has_value());
  ASSERT_TRUE(Env().Build(kAccount, "c", "another-client-id").has_value());
  EXPECT_EQ(ListKeysCalls(), 1);
  EXPECT_EQ(Env().fake.Count("login", "POST", ""), tokens);

  // At 59 minutes the key is still kept; the next step brings the clock to 3,601 seconds, past the
  // 3,600 it may live. The hit at 59 minutes must not extend that life: if it did, the last build,
  // only 61 seconds later, would still find the key.
  clock_.Advance(59min);
  ASSERT_TRUE(Env().Build(kAccount, "c").has_value());
  EXPECT_EQ(ListKeysCalls(), 1);
  clock_.Advance(1min + 1s);
  ASSERT_TRUE(Env().Build(kAccount, "c").has_value());
  EXPECT_EQ(ListKeysCalls(), 2);
}

TEST_F(AzureKeyCacheTest, ConstructionFailures) {
  // An empty list, a null list and a first entry without a value all end in the same message; in
  // "novalue" the good second key must not be used instead. "missing" is never registered, so the
  // fake answers 404.
  Env().fake.SetStorageAccountKeys("nokeys", nlohmann::json::array());
  Env().fake.SetStorageAccountKeys("nolist", nullptr);
  Env().fake.SetStorageAccountKeys("novalue", {{{"keyName", "key1"}}, {{"value", kKey}}});
  Env().fake.SetStorageAccountKeys("badkey", {{{"keyName", "key1"}, {"value", "not base64!"}}});
  struct Case {
    std::string account;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nokeys", "Error getting Azure SA key: No Azure SA keys returned"},
      {"nolist", "Error getting Azure SA key: No Azure SA keys returned"},
      {"novalue", "Error getting Azure SA key: No Azure SA keys returned"},
      {"missing",
       "Error getting Azure SA key: Error getting Azure SA key list: Resource Manager answered "
       "404"},
      {"badkey", "Error creating Azure SA client: azure: malformed storage account key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto built = Env().Build(c.account, "c");
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().text().starts_with(c.want)) << built.error().text();
    EXPECT_EQ(built.error().text().find(kKey), std::string::npos);
  }
  // Nothing was kept on failure: each is asked again.
  const int calls = ListKeysCalls();
  EXPECT_FALSE(Env().Build("nokeys", "c").has_value());
  EXPECT_EQ(ListKeysCalls(), calls + 1);

  // An empty secret fails at the token and an empty tenant at the OAuth configuration, both before
  // the account key is looked up, so the two messages start differently.
  const fake_azure::Credentials cred = Env().fake.GetCredentials();
  auto noSecret = NewAzureSAObjectStoreFromAADCredentials(
      cred.TenantID, Env().fake.SubscriptionID(), cred.ClientID, "", Env().fake.ResourceGroup(),
      kAccount, "c");
  ASSERT_FALSE(noSecret.has_value());
  EXPECT_EQ(noSecret.error().text(),
            "Error getting oauth token: parameter 'secret' cannot be empty");
  auto noTenant = NewAzureSAObjectStoreFromAADCredentials(
      "", Env().fake.SubscriptionID(), cred.ClientID, cred.ClientSecret, Env().fake.ResourceGroup(),
      kAccount, "c");
  ASSERT_FALSE(noTenant.has_value());
  EXPECT_EQ(noTenant.error().text(),
            "Error getting oauth config: parameter 'tenantID' cannot be empty");
}

}  // namespace
}  // namespace nuvra::object_store
