/*
 * Runs the S3 store against a local s3rver process, first through the shared contract suite and
 * then through tests of its own for paging, service times, tags and a missing bucket. NewStore
 * gives each store its own bucket on one server that lives as long as the binary, so tests never
 * see each other's objects. Listing answers that s3rver does not give come from ListingServer, an
 * HTTP server inside the test that plays back prepared XML pages. The last test checks the error
 * mapping directly, with no server at all.
 */
#include "common/pkg/object-store/aws_s3_store.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "base/format.h"
#include "platform/awsapi/credentials.h"
#include "testing/npm/npm_peer.h"
#include "testing/object-store-contract/object_store_contract.h"
#include "testing/testutil/loopback.h"

namespace nuvra::object_store {
namespace {

using contract::ContractCaseName;
using contract::ObjectStoreContractTest;
using contract::StoreFactory;
using contract::StoreTraits;
using namespace std::chrono_literals;

// The buckets are made once, when s3rver starts, so this number must cover all the stores that one
// run of the binary builds. Raise it when new tests use it up.
constexpr int kBuckets = 40;

std::string NoNode() {
  return testutil::HaveNode() ? "" : "node is not installed: s3rver cannot run";
}

// One s3rver for the whole binary, with a fresh bucket for every store.
testutil::NpmPeer& Peer() {
  // The static starts s3rver on the first call, so a run that only picks the ListingServer or
  // error tests starts no process. Without a server there is nothing to return a reference to,
  // hence the abort after the failure is recorded.
  static std::unique_ptr<testutil::NpmPeer> peer = [] {
    std::vector<std::string> buckets;
    for (int i = 0; i < kBuckets; ++i) buckets.push_back("bucket-" + std::to_string(i));
    auto p = testutil::NpmPeer::StartS3rver(buckets);
    if (!p) {
      ADD_FAILURE() << p.error().text();
      std::abort();
    }
    return std::move(*p);
  }();
  return *peer;
}

std::shared_ptr<awsapi::S3Client> ClientFor(const std::string& url) {
  awsapi::ServiceOptions o;
  o.Endpoint = url;
  o.Region = "us-east-1";
  // s3rver's own keys; it checks every signature.
  o.Credentials = std::make_shared<awsapi::StaticCredentialsProvider>(
      awsapi::Credentials{"S3RVER", "S3RVER", "", {}});
  // One attempt only: an error answer reaches the test at once instead of being retried.
  o.MaxAttempts = 1;
  return std::make_shared<awsapi::S3Client>(awsapi::S3Options{o});
}

// The atomic counter hands out bucket-0 to bucket-39; the 41st call draws 40 and aborts rather
// than reuse a bucket that may already hold objects.
std::shared_ptr<AWSS3Store> NewStore() {
  static std::atomic<int> next{0};
  const int n = next++;
  if (n >= kBuckets) {
    ADD_FAILURE() << "out of buckets";
    std::abort();
  }
  auto store = std::make_shared<AWSS3Store>();
  store->Client = ClientFor(Peer().URL());
  store->Bucket = "bucket-" + std::to_string(n);
  return store;
}

// The contract suite must not expect the caller's modification time or a SHA-256 hash back,
// because the service sets its own time and tag and SHA256hash stays empty.
StoreTraits S3Traits() {
  StoreTraits t;
  t.keeps_mod_time = false;
  t.keeps_sha256 = false;
  t.etag_is_sha256 = false;
  return t;
}

// The factory is a lambda, so no store is built, and no s3rver started, until a test asks for one.
INSTANTIATE_TEST_SUITE_P(S3, ObjectStoreContractTest,
                         ::testing::Values(StoreFactory{
                             "AWSS3StoreOnS3rver",
                             [] { return std::shared_ptr<ObjectStore>(NewStore()); }, S3Traits(),
                             NoNode}),
                         ContractCaseName);

class AWSS3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and keeps the test body from running, so store_ may stay null
    // here.
    if (std::string why = NoNode(); !why.empty()) GTEST_SKIP() << why;
    store_ = NewStore();
  }
  std::shared_ptr<AWSS3Store> store_;
};

TEST_F(AWSS3StoreTest, ListingFollowsEveryPage) {
  // s3rver answers at most 1,000 keys a page.
  std::set<std::string> want;
  // Zero padding gives k0000 to k2499, all distinct. 2,500 keys take three pages: 1,000, 1,000 and
  // 500.
  for (int i = 0; i < 2500; ++i) want.insert(Sprintf("data/node/k%04d", i));
  contract::PutAll(*store_, want);
  auto list = store_->ListObjects("data/");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  std::set<std::string> got;
  for (const auto& i : *list) got.insert(i.Name);
  // The set swallows duplicates, so a key returned by two pages shows up as a set smaller than the
  // list.
  EXPECT_EQ(got.size(), list->size()) << "a key was listed twice";
  EXPECT_EQ(got, want);
}

TEST_F(AWSS3StoreTest, ServiceKeepsItsOwnTimeAndTagsMatchTheListing) {
  // Five seconds of slack on both sides: HTTP dates carry whole seconds, so a time taken just
  // after this line could read as earlier.
  const auto before = std::chrono::system_clock::now() - 5s;
  // One hour past the zero time lies far before the window checked below, so the test fails if the
  // caller's time were kept.
  ASSERT_TRUE(store_->PutObject("data/master/manifest.yaml", "a: b", Time{} + 1h).has_value());
  auto info = store_->GetObjectInfo("data/master/manifest.yaml");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_GE(info->ModTime, before);
  EXPECT_LE(info->ModTime, std::chrono::system_clock::now() + 5s);
  EXPECT_TRUE(info->SHA256hash.empty());
  EXPECT_EQ(info->ETag.find('"'), std::string::npos);

  auto list = store_->ListObjects("data/master");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ETag, info->ETag);
  EXPECT_EQ((*list)[0].ModTime, info->ModTime);
  EXPECT_TRUE((*list)[0].SHA256hash.empty());

  // The tag a listing reported is good for a conditional read.
  auto same = store_->GetObjectIfModified("data/master/manifest.yaml", (*list)[0].ETag);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  // An unchanged object is a success without Info, not an error.
  EXPECT_FALSE(same->Info.has_value());
}

// Reading an object turns a 404 into not-exist, so a missing bucket looks like a missing key
// there. Listing keeps the service's error, so a wrong bucket name is not mistaken for an empty
// store.
TEST_F(AWSS3StoreTest, MissingBucketIsNotExistForObjectsButAnErrorForListings) {
  store_->Bucket = "no-such-bucket";
  auto info = store_->GetObjectInfo("data/node/node.tgz");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsNotExist(info.error()));
  auto list = store_->ListObjects("data/");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().text().starts_with(
      "Failed to list objects in an S3 bucket s3://no-such-bucket/data/, NoSuchBucket"))
      << list.error().text();
  EXPECT_FALSE(IsNotExist(list.error()));
  auto put = store_->PutObject("data/node/node.tgz", "x", Time{});
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().text().starts_with("NoSuchBucket")) << put.error().text();
}

// A listing server of our own for answers s3rver never gives.
class ListingServer {
 public:
  explicit ListingServer(std::vector<std::string> pages) : pages_(std::move(pages)) {
    // The continuation token is simply the index of the page to serve: no token gives page 0, "1"
    // gives page 1, and an index past the end gives an empty body.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.get_param_value("continuation-token");
      const size_t page = token.empty() ? 0 : std::stoul(token);
      res.set_content(page < pages_.size() ? pages_[page] : "", "application/xml");
    });
    port_ = testutil::ServeOnLoopback(server_, serving_);
  }
  ~ListingServer() { server_.stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> pages_;
  httplib::Server server_;
  int port_ = 0;
  // Declared after server_, so it is destroyed first, while the server still exists.
  std::future<bool> serving_;
};

std::string Entry(const std::string& inner) { return "<Contents>" + inner + "</Contents>"; }
// An empty next makes this the last page; otherwise next is the token the client sends back, which
// ListingServer reads as a page index.
std::string Page(const std::string& entries, const std::string& next) {
  return "<ListBucketResult>" + entries +
         (next.empty() ? "<IsTruncated>false</IsTruncated>"
                       : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next +
                             "</NextContinuationToken>") +
         "</ListBucketResult>";
}

TEST(AWSS3StoreListing, EntriesWithoutKeyAreSkippedAndIncompleteOnesFail) {
  const std::string when = "<LastModified>2024-01-02T03:04:05.000Z</LastModified>";
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::vector<std::string> want;
    std::string error;
  };
  // In the second-page case token "1" leads to the entry without a size, and the good entry of
  // page 0 is lost with the failed listing. In the last case token "0" leads back to page 0, so
  // the second answer repeats the token it was asked with; without a check for that the listing
  // would never end.
  const std::vector<Case> cases = {
      {"no key skipped",
       {Page(Entry(when + "<Size>1</Size>") + Entry("<Key>a</Key>" + when + "<Size>1</Size>"), "")},
       {"a"},
       ""},
      {"empty answer", {Page("", "")}, {}, ""},
      {"no size on the second page",
       {Page(Entry("<Key>a</Key>" + when + "<Size>1</Size>"), "1"),
        Page(Entry("<Key>b c</Key>" + when), "")},
       {},
       "Object \"b c\" in AWS S3 store is missing LastModified or Size property"},
      {"no time",
       {Page(Entry("<Key>a</Key><Size>1</Size>"), "")},
       {},
       "Object \"a\" in AWS S3 store is missing LastModified or Size property"},
      {"truncated without a token",
       {Page(Entry("<Key>a</Key>" + when + "<Size>1</Size>"), "0")},
       {},
       "Failed to list objects in an S3 bucket s3://b/, SerializationError: S3 ListObjectsV2 "
       "answer is truncated without a new continuation token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingServer server(c.pages);
    AWSS3Store store;
    store.Client = ClientFor(server.URL());
    store.Bucket = "b";
    auto list = store.ListObjects("");
    if (!c.error.empty()) {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(list.has_value()) << list.error().text();
    std::vector<std::string> names;
    for (const auto& i : *list) names.push_back(i.Name);
    EXPECT_EQ(names, c.want);
  }
}

TEST(AWSS3StoreErrors, NotExistMapping) {
  struct Case {
    Error in;
    bool notExist;
  };
  // The 404 cases are known by their error kind, even with no NoSuchKey in the text; "NoSuchKey:
  // gone" has no such kind and is known by its code alone.
  const std::vector<Case> cases = {
      {Error("NoSuchKey: The specified key does not exist.\n\tstatus code: 404, request id: x",
             ErrorKind::kNotExist),
       true},
      {Error("NotFound\n\tstatus code: 404, request id: ", ErrorKind::kNotExist), true},
      {Error("NoSuchKey: gone"), true},
      {Error("AccessDenied: no\n\tstatus code: 403, request id: y"), false},
  };
  for (const auto& c : cases) {
    const Error out = awsErrorToNotExist(c.in);
    EXPECT_EQ(out == ErrNotExist(), c.notExist) << c.in.text();
    if (!c.notExist) {
      // Other errors must come back equal to the input, not wrapped or reworded.
      EXPECT_EQ(out, c.in);
    }
  }
}

}  // namespace
}  // namespace nuvra::object_store
