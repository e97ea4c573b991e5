/*
 * Runs the shared store contract, then tests particular to Cloud Storage, against one in-process
 * fake service. The fake lives for the whole process and logs the requests it gets, so tests clear
 * that log before counting, while stores from NewStore keep apart by using fresh buckets. Some
 * tests count requests to prove paging, tag checks and chunking; others make the fake fail or swap
 * an object to pin the error texts. The last one builds stores from default credentials with
 * freshly generated keys.
 */
#include "common/pkg/object-store/google_gcs_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "testing/fake-gcs/fake_gcs.h"
#include "testing/object-store-contract/object_store_contract.h"
#include "testing/testutil/scoped_env.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::object_store {
namespace {

using contract::ContractCaseName;
using contract::ObjectStoreContractTest;
using contract::StoreFactory;
using contract::StoreTraits;
using namespace std::chrono_literals;

constexpr const char* kToken = "static-test-token";

// Built on first use and deliberately not deleted, so it outlives the tests and any static
// destructors. The token is registered before a caller can get the reference.
fake_gcs::FakeGCS& Fake() {
  static fake_gcs::FakeGCS* fake = [] {
    auto* f = new fake_gcs::FakeGCS;
    f->AddToken(kToken);
    return f;
  }();
  return *fake;
}

// Hands out the one token the fake was told to accept, with no expiry set.
std::shared_ptr<oauth2::TokenSource> StaticToken() {
  return std::make_shared<oauth2::ReuseTokenSource>(
      [] {
        return Result<oauth2::Token>(oauth2::Token{kToken, "Bearer", std::nullopt});
      },
      Duration{0});
}

// The counter gives each store an empty bucket of its own, so leftovers of one test cannot show in
// another's listing. The cast back to the concrete type lets tests reach Bucket. On failure the
// error is recorded and null returned, which SetUp checks.
std::shared_ptr<GoogleGCSStore> NewStore() {
  static std::atomic<int> next{0};
  const std::string bucket = "bucket-" + std::to_string(next++);
  Fake().CreateBucket(bucket);
  auto store =
      NewGoogleGCSObjectStore(bucket, {WithEndpoint(Fake().URL()), WithTokenSource(StaticToken())});
  if (!store) {
    ADD_FAILURE() << store.error().text();
    return nullptr;
  }
  return std::dynamic_pointer_cast<GoogleGCSStore>(std::shared_ptr<ObjectStore>(std::move(*store)));
}

// Tells the contract suite what not to expect here: the service sets its own modification times,
// no SHA-256 is kept, and the tag is an MD5.
StoreTraits GCSTraits() {
  StoreTraits t;
  t.keeps_mod_time = false;
  t.keeps_sha256 = false;
  t.etag_is_sha256 = false;
  return t;
}

INSTANTIATE_TEST_SUITE_P(GCS, ObjectStoreContractTest,
                         ::testing::Values(StoreFactory{
                             "GoogleGCSStoreOnFake",
                             [] { return std::shared_ptr<ObjectStore>(NewStore()); }, GCSTraits()}),
                         ContractCaseName);

class GoogleGCSStoreTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps the test body from running on a null store. The log is cleared
  // because the fake still holds the requests of earlier tests.
  void SetUp() override {
    store_ = NewStore();
    ASSERT_NE(store_, nullptr);
    Fake().ClearCalls();
  }
  // Content reads carry alt=media in their URL and attribute reads do not, so this counts content
  // downloads alone.
  int MediaReads() { return Fake().Count("GET", "alt=media"); }
  std::shared_ptr<GoogleGCSStore> store_;
};

// The 2500 objects span three pages: the first request has no page token, so two requests carry
// one. The extra key data/nodes-other shares the text data/node but not the slash, and must stay
// out of the listing.
TEST_F(GoogleGCSStoreTest, ListingFollowsEveryPage) {
  std::set<std::string> want;
  for (int i = 0; i < 2500; ++i) want.insert(Sprintf("data/node/k%04d", i));
  contract::PutAll(*store_, want);
  ASSERT_TRUE(store_->PutObject("data/nodes-other", "x", Time{}).has_value());
  Fake().ClearCalls();
  auto list = store_->ListObjects("data/node/");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  std::set<std::string> got;
  for (const auto& i : *list) got.insert(i.Name);
  // The set drops duplicates, so a size smaller than the list's reveals a name returned by two
  // pages.
  EXPECT_EQ(got.size(), list->size()) << "an object was listed twice";
  EXPECT_EQ(got, want);
  EXPECT_EQ(Fake().Count("GET", "pageToken="), 2);
}

// The put passes a time one hour after the epoch, yet the stored time must be within a minute of
// now, which shows that the passed time is discarded.
TEST_F(GoogleGCSStoreTest, TagIsTheHexMD5ComparedByTheStore) {
  const std::string content = "apiVersion: v1\n";
  ASSERT_TRUE(store_->PutObject("data/master/manifest.yaml", content, Time{} + 1h).has_value());
  auto info = store_->GetObjectInfo("data/master/manifest.yaml");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->ETag, fake_gcs::FakeGCS::MD5Hex(content));
  EXPECT_TRUE(info->SHA256hash.empty());
  EXPECT_LT(std::chrono::abs(info->ModTime - std::chrono::system_clock::now()), 1min);

  // The matching tag costs one attributes read and no content.
  auto same = store_->GetObjectIfModified("data/master/manifest.yaml", info->ETag);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_FALSE(same->Info.has_value());
  EXPECT_EQ(MediaReads(), 0);

  // The same digest in capitals is a different tag, because the comparison is byte for byte, so
  // the content is read once. This works because the digest of this content contains letters.
  std::string upper = info->ETag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto changed = store_->GetObjectIfModified("data/master/manifest.yaml", upper);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  ASSERT_TRUE(changed->Info.has_value());
  EXPECT_EQ(changed->Content, content);
  EXPECT_EQ(MediaReads(), 1);
}

// With the MD5 gone, the object's tag and the caller's tag are both empty. They must not count as
// a match, or the content would never be delivered.
TEST_F(GoogleGCSStoreTest, ObjectWithoutMD5HasNoTagAndIsAlwaysRead) {
  ASSERT_TRUE(store_->PutObject("k", "content", Time{}).has_value());
  Fake().DropMD5(store_->Bucket.Name, "k");
  auto got = store_->GetObjectIfModified("k", "");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->Info.has_value());
  EXPECT_EQ(got->Info->ETag, "");
  EXPECT_EQ(got->Content, "content");
}

// The fake replaces the object right after its attributes are read, so the content request names a
// generation that no longer exists.
TEST_F(GoogleGCSStoreTest, ReadPinsTheGenerationTheAttributesDescribed) {
  ASSERT_TRUE(store_->PutObject("data/node/node.tgz", "old", Time{}).has_value());
  Fake().ReplaceAfterAttrs(store_->Bucket.Name, "data/node/node.tgz", "new content");
  auto got = store_->GetObject("data/node/node.tgz");
  ASSERT_FALSE(got.has_value()) << "content of one generation came with another's info";
  EXPECT_EQ(got.error().text(),
            "cannot read blob \"data/node/node.tgz\", storage: object doesn't exist");
  // The key still has an object, so a caller must not take this failure for a deletion, although
  // the service's text says the object doesn't exist.
  EXPECT_FALSE(IsNotExist(got.error()));
  // The next read sees the new generation whole.
  auto again = store_->GetObject("data/node/node.tgz");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Content, "new content");
  EXPECT_EQ(again->Info->Size, 11);
  EXPECT_EQ(again->Info->ETag, fake_gcs::FakeGCS::MD5Hex("new content"));
}

TEST_F(GoogleGCSStoreTest, UploadsInOneRequestOrInChunks) {
  ASSERT_TRUE(store_->PutObject("small", std::string(1000, 's'), Time{}).has_value());
  EXPECT_EQ(Fake().Count("POST", "uploadType=media"), 1);
  EXPECT_EQ(Fake().Count("POST", "uploadType=resumable"), 0);

  // Two chunks of 16 MiB and 5 bytes over make 33,554,437 bytes, hence three PUTs in one upload
  // session. The marks at every 4096th byte break up the zeros, so that content shifted by a few
  // bytes would not compare equal.
  std::string big(GoogleGCSStore::kChunkSize * 2 + 5, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(store_->PutObject("big", big, Time{}).has_value());
  EXPECT_EQ(Fake().Count("POST", "uploadType=resumable"), 1);
  EXPECT_EQ(Fake().Count("PUT", "/upload/session/"), 3);
  auto stored = Fake().Get(store_->Bucket.Name, "big");
  ASSERT_TRUE(stored.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MiB.
  EXPECT_TRUE(stored->Content == big);

  // Exactly one chunk's worth still goes up in one request.
  Fake().ClearCalls();
  ASSERT_TRUE(
      store_->PutObject("chunk", std::string(GoogleGCSStore::kChunkSize, 'c'), Time{}).has_value());
  EXPECT_EQ(Fake().Count("POST", "uploadType=media"), 1);
}

// Each failure is armed for one completion only. The one-byte put takes the single-request path
// and the put of one chunk plus a byte the resumable path; both must report the failure from
// Close, and the first must leave no object behind.
TEST_F(GoogleGCSStoreTest, FailureMessages) {
  Fake().FailUploadCompletion(1);
  auto put = store_->PutObject("data/client/config", "x", Time{});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(), "cannot close blob after writing: data/client/config");
  EXPECT_FALSE(Fake().Get(store_->Bucket.Name, "data/client/config").has_value());

  Fake().FailUploadCompletion(1);
  put = store_->PutObject("big", std::string(GoogleGCSStore::kChunkSize + 1, 'b'), Time{});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(), "cannot close blob after writing: big");

  // Changing the public bucket name redirects the existing store. The content exceeds one chunk so
  // that the missing bucket is met in Write, whose message includes the cause.
  store_->Bucket.Name = "no-such-bucket";
  put = store_->PutObject("big", std::string(GoogleGCSStore::kChunkSize + 1, 'b'), Time{});
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(),
            "cannot write blob \"big\": googleapi: Error 404: The specified bucket does not "
            "exist., notFound");
  auto list = store_->ListObjects("data/");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text(),
            "cannot get list of blobs in data/: googleapi: Error 404: The specified bucket does "
            "not exist., notFound");
  // The same 404 that put and list report in full becomes the plain not-exist error here, so a
  // missing bucket looks like a missing object.
  auto info = store_->GetObjectInfo("k");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsNotExist(info.error()));

  // Creating the store succeeds because it sends no request; the refusal comes with the first
  // read. A 401 is not a not-exist error, so its text arrives without any prefix.
  auto refused =
      NewGoogleGCSObjectStore("b", {WithEndpoint(Fake().URL()), WithoutAuthentication()});
  ASSERT_TRUE(refused.has_value());
  auto denied = (*refused)->GetObjectInfo("k");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(),
            "googleapi: Error 401: Anonymous caller does not have storage.objects.get access., "
            "required");
}

// A service account's key file, and its public key for the fake.
struct ServiceAccount {
  std::string privatePEM, publicPEM;
  // Generates a 2048-bit RSA pair and writes both halves as PEM into memory BIOs, the private one
  // without a passphrase. BIO_get_mem_data only lends a pointer into the BIO's buffer, so the text
  // is copied into the strings before the BIOs are freed.
  ServiceAccount() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub.get(), key.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(priv.get(), &p);
    privatePEM.assign(p, static_cast<size_t>(n));
    n = BIO_get_mem_data(pub.get(), &p);
    publicPEM.assign(p, static_cast<size_t>(n));
  }
  // The token_uri field decides where tokens are fetched, which is how the test steers that
  // request to the fake.
  std::string KeyFile(const std::string& email, const std::string& tokenURL) const {
    return nlohmann::json{{"type", "service_account"}, {"project_id", "nuvra-test"},
                          {"private_key_id", "k1"},    {"private_key", privatePEM},
                          {"client_email", email},     {"token_uri", tokenURL}}
        .dump();
  }
};

// The fake holds the public key for this email, so it can check what the private key signs. Keys
// are static since generating RSA pairs is slow.
TEST(GoogleGCSDefaultCredentials, ServiceAccountKeyFileFromTheEnvironment) {
  static const ServiceAccount account;
  const std::string email = "nuvra@nuvra-test.iam.gserviceaccount.com";
  Fake().SetServiceAccount(email, account.publicPEM);
  Fake().CreateBucket("adc");
  testutil::TempDir dir;
  const std::string keyFile = dir.Write("key.json", account.KeyFile(email, Fake().TokenURL()));
  // The stores below are given no token option, so the factory falls back to default credentials,
  // which read the file this variable names.
  testutil::ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", keyFile.c_str());

  Fake().ClearCalls();
  auto store = NewGoogleGCSObjectStore("adc", {WithEndpoint(Fake().URL())});
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(Fake().Count("POST", "/token"), 0) << "no token before the first request";
  ASSERT_TRUE((*store)->PutObject("data/node/check", "ok", Time{}).has_value());
  auto got = (*store)->GetObject("data/node/check");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Content, "ok");
  // The put and both requests of the get share one token, which shows that it is reused between
  // requests.
  EXPECT_EQ(Fake().Count("POST", "/token"), 1);

  // A key the service does not know gets no token, and says so.
  static const ServiceAccount stranger;
  // Overwrites the file under the same path and email but with a key the fake was not given. The
  // file is well formed, so creation succeeds and the refusal appears at the first request.
  dir.Write("key.json", stranger.KeyFile(email, Fake().TokenURL()));
  auto strange = NewGoogleGCSObjectStore("adc", {WithEndpoint(Fake().URL())});
  ASSERT_TRUE(strange.has_value()) << strange.error().text();
  auto refused = (*strange)->GetObjectInfo("data/node/check");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "oauth2: cannot fetch token: 400 Bad Request: invalid_grant");
  // PEM blocks start with a BEGIN line, so its absence shows that the key text did not leak into
  // the message.
  EXPECT_EQ(refused.error().text().find("BEGIN"), std::string::npos);

  // An unsupported credential type is already found while the file is read, so here creation
  // itself fails, with the factory's prefix before the cause.
  dir.Write("key.json", R"({"type": "external_account"})");
  auto unknown = NewGoogleGCSObjectStore("adc", {WithEndpoint(Fake().URL())});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(),
            "cannot create Google storage API wrapper: google: error getting credentials using "
            "GOOGLE_APPLICATION_CREDENTIALS environment variable: unknown credential type: "
            "\"external_account\"");
}

}  // namespace
}  // namespace nuvra::object_store
