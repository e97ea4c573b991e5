/*
 * Builds the S3, Azure, Google and vSphere stores through GetObjectStore and checks either the
 * store or the error that comes back. For all but Google, a local server plays the service, so a
 * store that was built also has to write, read and list an object. The S3 and Azure fixtures
 * direct the stores to those servers through options outside the configuration, which must be set
 * before the store is built and are reset in TearDown. The vSphere address is an ordinary setting
 * and needs no such step. The S3 and Azure tests fail when node is not installed.
 */
#include <gtest/gtest.h>

#include "agent/pkg/config/config.h"
#include "agent/pkg/dist/secret-provider/object_store_factory.h"
#include "agent/pkg/exe/context.h"
#include "agent/pkg/utils/aws/aws.h"
#include "base/base64.h"
#include "common/pkg/object-store/aws_s3_store.h"
#include "common/pkg/object-store/azure_sa_store.h"
#include "common/pkg/object-store/google_gcs_store.h"
#include "platform/fs/fs.h"
#include "testing/fake-aws/fake_aws.h"
#include "testing/fake-azure/fake_azure.h"
#include "testing/fake-vsphere/fake_vsphere.h"
#include "testing/fake-vsphere/inventory.h"
#include "testing/npm/npm_peer.h"
#include "testing/testutil/scoped_env.h"
#include "testing/testutil/temp_dir.h"

// The bucket and datastore stores as the configuration names them, each
// once with a configuration that reaches its service and once with one that
// does not.
namespace nuvra::secret_provider {
namespace {

using object_store::ObjectStore;
using object_store::Time;

// Loads an empty daemon.yaml from a file system in memory, so the tests start from the same
// settings whatever the host has in /etc/nuvra. SetFs must come before LoadConfig, which would
// otherwise not find this file.
std::shared_ptr<config::Config> Defaults() {
  auto mem = fs::NewMemFs();
  EXPECT_TRUE(mem->MkdirAll("/etc/nuvra", 0755));
  EXPECT_TRUE(mem->WriteFile("/etc/nuvra/daemon.yaml", "{}\n", 0644));
  auto c = config::New();
  c->SetFs(mem);
  auto st = c->LoadConfig("daemon", false, std::nullopt, {}, false);
  // The ASSERT macros return without a value, so a function that returns something has to use
  // EXPECT.
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

// A store that keeps what it is given and says so.
void ExpectRoundTrip(ObjectStore& store) {
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  ASSERT_TRUE(store.PutObject("data/node/check", "content", Time{}).has_value());
  auto got = store.GetObject("data/node/check");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Content, "content");
  auto list = store.ListObjects("data/");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // Exactly one entry, so the store must hold nothing else under data/ when the helper is called.
  // The listed name is the full one, with the prefix that was asked for.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "data/node/check");
}

// Turns a failed start into a test failure and a null pointer. This works in a member initializer,
// where ASSERT cannot be used; callers must check for null before using the peer.
std::unique_ptr<testutil::NpmPeer> Started(Result<std::unique_ptr<testutil::NpmPeer>> peer) {
  if (!peer) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(*peer);
}

class S3Factory : public ::testing::Test {
 protected:
  // The options outlive the fixture object, so they are put back to the defaults for whichever
  // test runs next.
  void TearDown() override { aws::SetOptions({}); }
  // Must run before GetObjectStore. The metadata address is a parameter because it decides whether
  // the region can be learnt, while S3 requests go to s3rver in either case.
  void Use(const std::string& metadataURL) {
    aws::Options o;
    o.MetadataURL = metadataURL;
    o.S3URL = s3rver_->URL();
    // s3rver's own keys; it checks every signature.
    o.Credentials = std::make_shared<awsapi::StaticCredentialsProvider>(
        awsapi::Credentials{"S3RVER", "S3RVER", "", {}});
    // Returns at once, so waiting between attempts costs the test no time.
    o.Time.Sleep = [](Duration) {};
    aws::SetOptions(o);
  }

  // Null when node is missing or the start failed; both tests check this before they call Use,
  // which dereferences it.
  std::unique_ptr<testutil::NpmPeer> s3rver_ =
      testutil::HaveNode() ? Started(testutil::NpmPeer::StartS3rver({"secrets"})) : nullptr;
  fake_aws::FakeAWS fake_;
};

TEST_F(S3Factory, TheConfiguredBucketOfTheInstancesRegion) {
  ASSERT_TRUE(testutil::HaveNode()) << "node is not installed: s3rver cannot run";
  ASSERT_NE(s3rver_, nullptr);
  Use(fake_.MetadataURL());
  auto c = Defaults();
  c->SetMerge("secret_provider^type", "s3");
  c->SetMerge("secret_provider^s3^bucket_name", "secrets");
  auto made = GetObjectStore(exe::Context(), *c);
  ASSERT_TRUE(made) << made.error().text();
  // The cast shows that the type "s3" led to this class and gives access to its Bucket.
  auto* s3 = dynamic_cast<object_store::AWSS3Store*>(made->get());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->Bucket, "secrets");
  ExpectRoundTrip(**made);
}

TEST_F(S3Factory, WithoutTheInstancesIdentityNoStore) {
  ASSERT_TRUE(testutil::HaveNode()) << "node is not installed: s3rver cannot run";
  ASSERT_NE(s3rver_, nullptr);
  // A server that is no metadata service: the region cannot be learnt.
  Use(s3rver_->URL());
  auto c = Defaults();
  c->SetMerge("secret_provider^type", "s3");
  c->SetMerge("secret_provider^s3^bucket_name", "secrets");
  auto made = GetObjectStore(exe::Context(), *c);
  ASSERT_FALSE(made);
  // Only the beginning is compared, since the rest depends on how s3rver answers a request it does
  // not know.
  EXPECT_TRUE(made.error().text().starts_with("Cannot get instance identity document: "))
      << made.error().text();
}

const std::string kAccount = "nuvrasecrets";
// Azure account keys are Base64 text; this one encodes 64 bytes, the 16 characters four times
// over. The fake resource manager hands out the same key that azurite is started with, so the key
// the store is given is the one its requests are checked against.
const std::string kKey =
    Base64Encode(std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));

class SAFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::HaveNode()) << "node is not installed: azurite cannot run";
    fake_.SetStorageAccountKeys(kAccount,
                                {{{"keyName", "key1"}, {"value", kKey}, {"permissions", "FULL"}}});
    azurite_ = Started(testutil::NpmPeer::StartAzurite({kAccount + ":" + kKey}));
    ASSERT_NE(azurite_, nullptr);
    object_store::AzureSAOptions o;
    o.ActiveDirectoryEndpoint = fake_.LoginURL();
    o.ResourceManagerEndpoint = fake_.ResourceManagerURL();
    const std::string url = azurite_->URL();
    // Azurite expects the account as the first part of the path, not in the host name. The lambda
    // is kept in the options after SetUp returns, so it holds its own copy of the address.
    o.BlobEndpoint = [url](const std::string& account) { return url + "/" + account; };
    object_store::SetAzureSAOptions(o);
  }
  void TearDown() override { object_store::SetAzureSAOptions({}); }

  // Everything is valid except, where a test wants it, the client secret.
  std::shared_ptr<config::Config> Config(const std::string& clientSecret) {
    const fake_azure::Credentials k = fake_.GetCredentials();
    auto c = Defaults();
    c->SetMerge("secret_provider^type", "sa");
    c->SetMerge("secret_provider^sa^tenant_id", k.TenantID);
    c->SetMerge("secret_provider^sa^subscription_id", fake_.SubscriptionID());
    c->SetMerge("secret_provider^sa^client_id", k.ClientID);
    c->SetMerge("secret_provider^sa^client_secret", clientSecret);
    c->SetMerge("secret_provider^sa^resource_group", fake_.ResourceGroup());
    c->SetMerge("secret_provider^sa^storage_account", kAccount);
    c->SetMerge("secret_provider^sa^target", "secrets");
    return c;
  }

  fake_azure::FakeAzure fake_;
  std::unique_ptr<testutil::NpmPeer> azurite_;
};

TEST_F(SAFactory, TheTargetContainerOfTheAccount) {
  auto made = GetObjectStore(exe::Context(), *Config(fake_.GetCredentials().ClientSecret));
  ASSERT_TRUE(made) << made.error().text();
  auto* sa = dynamic_cast<object_store::AzureSAObjectStore*>(made->get());
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->ContainerName, "secrets");
  // The round trip needs the container to exist, and this creation would fail if building the
  // store had already made it.
  ASSERT_TRUE(sa->Client->CreateContainer("secrets").has_value());
  ExpectRoundTrip(**made);
}

TEST_F(SAFactory, AWrongSecretGetsNoAccountKey) {
  auto made = GetObjectStore(exe::Context(), *Config("not the secret"));
  ASSERT_FALSE(made);
  const std::string text = made.error().text();
  // The error may say anything but must not repeat the configured secret.
  EXPECT_EQ(text.find("not the secret"), std::string::npos) << text;
}

TEST(GCSFactory, TheConfiguredBucketWithTheDefaultCredentials) {
  testutil::TempDir dir;
  // Credentials of this type contain no private key, so a few short fields are enough to build the
  // store.
  const std::string keyFile = dir.Write(
      "key.json", R"({"type": "authorized_user", "client_id": "id", "refresh_token": "r"})");
  testutil::ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", keyFile.c_str());
  auto c = Defaults();
  c->SetMerge("secret_provider^type", "gcs");
  c->SetMerge("secret_provider^gcs^bucket_name", "secrets");
  // Building the store sends no request.
  auto made = GetObjectStore(exe::Context(), *c);
  ASSERT_TRUE(made) << made.error().text();
  auto* gcs = dynamic_cast<object_store::GoogleGCSStore*>(made->get());
  ASSERT_NE(gcs, nullptr);
  EXPECT_EQ(gcs->Bucket.Name, "secrets");
}

// Here the file can be read and parsed but names an unknown type, which already fails the build,
// before any request for an object.
TEST(GCSFactory, UnreadableDefaultCredentials) {
  testutil::TempDir dir;
  const std::string keyFile = dir.Write("key.json", R"({"type": "something else"})");
  testutil::ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", keyFile.c_str());
  auto c = Defaults();
  c->SetMerge("secret_provider^type", "gcs");
  c->SetMerge("secret_provider^gcs^bucket_name", "secrets");
  auto made = GetObjectStore(exe::Context(), *c);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(),
            "cannot create Google storage API wrapper: google: error getting credentials using "
            "GOOGLE_APPLICATION_CREDENTIALS environment variable: unknown credential type: "
            "\"something else\"");
}

// The datastore store logs in to the vSphere fake once per build and out
// when closed.
class VSphereFactory : public ::testing::Test {
 protected:
  std::shared_ptr<config::Config> Config(const std::string& password) {
    auto c = Defaults();
    c->SetMerge("secret_provider^type", "vsphere");
    // The extra slash must not reach the login address: the refusal below expects the fake's URL
    // followed by a single "/sdk".
    c->SetMerge("secret_provider^vsphere^api_url", fake_.URL() + "/");
    c->SetMerge("secret_provider^vsphere^username", "administrator@vsphere.local");
    c->SetMerge("secret_provider^vsphere^password", password);
    c->SetMerge("secret_provider^vsphere^datacenter", "DC1");
    c->SetMerge("secret_provider^vsphere^datastore", "ds1");
    c->SetMerge("secret_provider^vsphere^datastore_path", "nuvra/secrets");
    return c;
  }

  // Must stay declared before inv_, whose initializer fills this object; members are initialized
  // in the order of declaration.
  fake_vsphere::FakeVSphere fake_;
  fake_vsphere::Inventory inv_ = fake_vsphere::BuildInventory(fake_);
};

TEST_F(VSphereFactory, TheConfiguredFolderOfTheDatastore) {
  // The password contains characters that have a meaning in XML, so the login succeeds only if
  // they are escaped in the SOAP request.
  auto made = GetObjectStore(exe::Context(), *Config("s3cret&<pass>"));
  ASSERT_TRUE(made) << made.error().text();
  ExpectRoundTrip(**made);
  // Looks into the fake's datastore directly: the file lies at datastore_path followed by the
  // object's name.
  EXPECT_EQ(fake_.FileContent(inv_.Ds1, "nuvra/secrets/data/node/check"), "content");
  EXPECT_TRUE((*made)->Close().has_value());
  // Close has ended the session that building the store opened.
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

TEST_F(VSphereFactory, AWrongPasswordGetsNoSessionAndIsNotShown) {
  auto made = GetObjectStore(exe::Context(), *Config("not-the-password"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text().starts_with(
      "cannot login vSphere: url=" + fake_.URL() +
      "/sdk, username=administrator@vsphere.local, password=*****: "))
      << made.error().text();
  // The prefix above shows the masked form; this also covers the rest of the text, which comes
  // from the failed login.
  EXPECT_EQ(made.error().text().find("not-the-password"), std::string::npos);
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

}  // namespace
}  // namespace nuvra::secret_provider
