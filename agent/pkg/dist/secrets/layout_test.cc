/*
 * Checks the file-set helpers: merging, the key filters, downloads, uploads and unpacking. The
 * store tests run on FailingStore, an in-memory store that fails one chosen operation and records
 * each attempted write, so they can tell where a transfer stopped. The package tests use one
 * archive made by the tar program, one packed in memory and a shared collection of malformed ones,
 * whose exact error texts are compared.
 */
#include "agent/pkg/dist/secrets/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/pkg/object-store/in_mem_store.h"
#include "common/pkg/util/tgz.h"
#include "common/pkg/util/tgz_testing.h"
#include "testing/fake-apiserver/pki.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::secrets {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
namespace tgztest = util::tgztest;

// The name "b" is in both sets and ends with the newer "3"; "a" and "c" are each in one set and
// pass through unchanged.
TEST(FileSet, MergeReplacesEqualNames) {
  FileSet into = {{"a", "1"}, {"b", "2"}};
  merge(into, {{"b", "3"}, {"c", "4"}});
  EXPECT_EQ(into, (FileSet{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

TEST(Filters, AdmitOnlyTheirNames) {
  struct Case {
    std::string key;
    bool master, node, client;
  };
  // Each row gives a key and whether the master, node and client filters admit it. Rows that
  // differ by a few characters fix the anchors: "node.tgz" passes the node filter at any depth,
  // "anode.tgz" does not. The prefix plays no part, so a discovery file under "data/master" passes
  // all three.
  const std::vector<Case> cases = {
      {"data/master/master-2024-01-02-03-04-05.tgz", true, false, false},
      {"master/master-2019-12-31-23-59-59.tgz", true, false, false},
      {"master-x.tgz", true, false, false},
      {"data/master/master-.tgz", false, false, false},
      {"data/master/amaster-2024.tgz", false, false, false},
      {"data/master/_master-2024.tgz", false, false, false},
      {"data/master/master-2024.tgz.bak", false, false, false},
      {"data/master/discovery-master-0.yaml", true, true, true},
      {"data/node/discovery-master-12.yaml", true, true, true},
      {"data/master/discovery-master-01.yaml", false, false, false},
      {"data/master/discovery-master--1.yaml", false, false, false},
      {"data/master/status-master-agent-0.yaml", true, false, false},
      {"data/master/status-master-seeder-3.yaml", true, false, false},
      {"data/master/status-master-agent-007.yaml", false, false, false},
      {"data/master/status-master-other-1.yaml", false, false, false},
      {"data/master/discovery-cluster-controller.yaml", true, true, true},
      {"data/node/status-cluster-controller.yaml", true, true, false},
      {"data/node/node.tgz", false, true, false},
      {"data/node/sub/node.tgz", false, true, false},
      {"data/node/anode.tgz", false, false, false},
      {"data/client/config", false, false, true},
      {"data/client/kubeconfig", false, false, false},
      {"data/client/config.bak", false, false, false},
      {"data/master/manifest.yaml", false, false, false},
      {"data/node/manifest.yaml", false, false, false},
      {"data/node/check", false, false, false},
  };
  for (const Case& c : cases) {
    // The same kind of match as listDataInObjectStore makes, on the full key, so the table
    // describes what a download would select.
    EXPECT_EQ(re2::RE2::PartialMatch(c.key, MasterFilter()), c.master) << c.key;
    EXPECT_EQ(re2::RE2::PartialMatch(c.key, NodeFilter()), c.node) << c.key;
    EXPECT_EQ(re2::RE2::PartialMatch(c.key, ClientFilter()), c.client) << c.key;
  }
}

// A store that fails the operations a test names, and counts the writes.
class FailingStore : public object_store::InMemStore {
 public:
  std::string failList;  // a prefix whose listing fails
  std::string failGet;   // a key whose read fails
  std::string failPut;   // a key whose write fails
  // Every key for which a write was attempted, in order, including one whose write then failed.
  std::vector<std::string> puts;

  Result<std::vector<object_store::ObjectInfo>> ListObjects(const std::string& prefix) override {
    if (prefix == failList) return std::unexpected(Error("list failed"));
    return InMemStore::ListObjects(prefix);
  }
  // Failing this method is enough to make GetObject fail, which is the call the download makes.
  Result<object_store::Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override {
    if (key == failGet) return std::unexpected(Error("read failed"));
    return InMemStore::GetObjectIfModified(key, etag);
  }
  Status PutObject(const std::string& key, std::string content,
                   object_store::Time modTime) override {
    // Recorded before the failure check, so a test can tell a write that failed from one that was
    // never tried.
    puts.push_back(key);
    if (key == failPut) return std::unexpected(Error("write failed"));
    return InMemStore::PutObject(key, std::move(content), modTime);
  }
};

// A failed assertion here ends only this helper, not the calling test; the key in the message
// shows which object is missing.
void Put(object_store::ObjectStore& store, const std::string& key, const std::string& content) {
  ASSERT_TRUE(store.PutObject(key, content, object_store::Time{}).has_value()) << key;
}

TEST(Download, FilteredNamesRelativeToThePrefix) {
  FailingStore store;
  Put(store, "data/node/node.tgz", "node");
  Put(store, "data/node/sub/node.tgz", "deeper");
  Put(store, "data/node/discovery-master-0.yaml", "d0");
  Put(store, "data/node/manifest.yaml", "manifest");
  Put(store, "data/node/check", "check");
  // Lies under another prefix, so it must be absent even from the unfiltered download below, which
  // finds the five "data/node" objects.
  Put(store, "data/master/master-1.tgz", "m");

  auto files = downloadDataFromObjectStore(kNodePrefix, store, &NodeFilter());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  // The deeper package passes the filter but keeps its directory in its
  // name, so it is never taken for "node.tgz".
  EXPECT_THAT(*files, ElementsAre(Pair("discovery-master-0.yaml", "d0"), Pair("node.tgz", "node"),
                                  Pair("sub/node.tgz", "deeper")));

  auto all = downloadDataFromObjectStore(kNodePrefix, store, nullptr);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(all->at("check"), "check");

  // A prefix without objects gives an empty set, not an error.
  auto none = downloadDataFromObjectStore(kClientPrefix, store, &ClientFilter());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Download, FailuresEndIt) {
  FailingStore store;
  Put(store, "data/master/master-1.tgz", "m");
  // Set after the object is stored, so the error can come only from the listing and not from an
  // empty store.
  store.failList = "data/master";
  auto listed = downloadDataFromObjectStore(kMasterPrefix, store, &MasterFilter());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "list failed");

  // The listing has to work again for the download to get as far as the failing read.
  store.failList.clear();
  store.failGet = "data/master/master-1.tgz";
  auto read = downloadDataFromObjectStore(kMasterPrefix, store, &MasterFilter());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "read failed");

  // No injected failure matches this prefix, so the error comes from the in-memory store itself,
  // and the download passes it on.
  auto bad = downloadDataFromObjectStore("../data", store, nullptr);
  EXPECT_FALSE(bad.has_value());
}

TEST(Upload, UnderThePrefixWithOneTime) {
  FailingStore store;
  // This clock stands still between calls, so the stored time can be compared with a later Now()
  // for equality.
  testutil::FakeClock clock;
  ASSERT_TRUE(uploadDataToObjectStore(kClientPrefix,
                                      {{"config", "kubeconfig"}, {"discovery-master-1.yaml", "d"}},
                                      store, clock)
                  .has_value());
  auto config = store.GetObject("data/client/config");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Content, "kubeconfig");
  auto a = store.GetObjectInfo("data/client/config");
  auto b = store.GetObjectInfo("data/client/discovery-master-1.yaml");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->ModTime, clock.Now());
  // Both files carry the same time because the upload reads the clock once for the whole set.
  EXPECT_EQ(a->ModTime, b->ModTime);

  // The first failure ends the upload.
  store.puts.clear();
  store.failPut = "data/node/a";
  auto st = uploadDataToObjectStore(kNodePrefix, {{"a", "1"}, {"b", "2"}}, store, clock);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write failed");
  // The set is ordered by name, so "a" is tried first; its failure means "b" is never attempted.
  EXPECT_THAT(store.puts, ElementsAre("data/node/a"));

  // A name that would leave the prefix sends nothing.
  store.puts.clear();
  // Joined to "data/node", the first name lands in "data/master", and the other two give
  // "data/node" itself with no file name left.
  for (const char* name : {"../master/master-9.tgz", ".", ""}) {
    st = uploadDataToObjectStore(kNodePrefix, {{"a", "1"}, {name, "x"}}, store, clock);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_THAT(st.error().text(), StartsWith("file name")) << name;
  }
  // Attempts are recorded too, so an empty list shows that even the valid file "a" was not sent
  // alongside a refused name.
  EXPECT_TRUE(store.puts.empty());
}

// Packing "." makes tar write a directory entry and member names that start with "./". The result
// must skip the former and strip the latter, and keep a file that has no content.
TEST(ExtractTgz, PackagesMadeByTar) {
  testutil::TempDir dir;
  dir.Write("src/ca.crt", "CA");
  dir.Write("src/kubelet.key", "KEY");
  dir.Write("src/empty", "");
  std::string out;
  auto rc =
      fake_apiserver::RunProgram({"tar", "-czf", dir / "p.tgz", "-C", dir / "src", "."}, &out);
  // Two separate checks: the first that tar could be started at all, the second that it ended with
  // status 0.
  ASSERT_TRUE(rc.has_value());
  ASSERT_EQ(*rc, 0) << out;
  auto files = extractTgz(dir.Read("p.tgz"));
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(*files, (FileSet{{"ca.crt", "CA"}, {"empty", ""}, {"kubelet.key", "KEY"}}));

  // And back: a set packed here is what tar unpacks.
  auto packed = util::MakeTgz({{"./ca.crt", "CA"}}, 0600, std::chrono::system_clock::now());
  ASSERT_TRUE(packed.has_value());
  auto again = extractTgz(*packed);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (FileSet{{"ca.crt", "CA"}}));
}

TEST(ExtractTgz, HostilePackagesAreRefusedWhole) {
  // The expected error for each malformed package, by the package's name. The file types are
  // printed as the decimal code of the tar type character: '1' for a hard link is 49, '2' for a
  // symbolic link is 50, '3' for a character device is 51 and '6' for a FIFO is 54. The size limit
  // in the HugeMember text is 16 * 1024 * 1024 bytes.
  const std::map<std::string, std::string> refusals = {
      {"Traversal", "unexpected file name in archive: \"../evil.crt\""},
      {"TraversalAfterDot", "unexpected file name in archive: \"./../../etc/cron.d/evil\""},
      {"Subdirectory", "unexpected file name in archive: \"./sub/ca.crt\""},
      {"Absolute", "unexpected file name in archive: \"/etc/evil.crt\""},
      {"Dot", "unexpected file name in archive: \".\""},
      {"DotDot", "unexpected file name in archive: \"..\""},
      {"SlashAsAFile", "unexpected file type '0' of \"\" in archive"},
      {"SymbolicLink", "unexpected file type '50' of \"./kubelet.key\" in archive"},
      {"HardLink", "unexpected file type '49' of \"./kubelet.key\" in archive"},
      {"Device", "unexpected file type '51' of \"./kubelet.key\" in archive"},
      {"Fifo", "unexpected file type '54' of \"./kubelet.key\" in archive"},
      {"TruncatedGzip", "truncated gzip input"},
      {"HugeMember", "\"./big.crt\": content larger than 16777216 bytes"},
      {"EmptyArchive", "archive holds no files"},
      {"EmptyStream", "archive holds no files"},
      {"OnlyDirectories", "archive holds no files"},
      {"NotGzip", "gzip: invalid header"},
      {"NoBytes", "EOF"},
  };
  const auto hostile = tgztest::HostilePackages();
  // Catches a package added to the shared collection without an expected error here; at() below
  // throws for a name that is not listed.
  ASSERT_EQ(hostile.size(), refusals.size());
  for (const auto& [name, bytes] : hostile) {
    auto files = extractTgz(bytes);
    ASSERT_FALSE(files.has_value()) << name;
    EXPECT_EQ(files.error().text(), refusals.at(name)) << name;
  }
}

}  // namespace
}  // namespace nuvra::secrets
