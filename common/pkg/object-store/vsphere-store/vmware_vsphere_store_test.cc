/*
 * Runs the vSphere store against a fake server, first through the contract suite shared by object
 * stores and then through tests of its own. Env supplies the fake, its inventory and a way to open
 * stores on it. The store's own tests plant files, expire sessions or queue failures on the fake,
 * call the store, and then compare error texts, call counts and the files left on the datastore.
 * Counts add up over the life of a fake unless they are cleared, so the order of the steps in a
 * test matters.
 */
#include "common/pkg/object-store/vsphere-store/vmware_vsphere_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake-vsphere/fake_vsphere.h"
#include "testing/fake-vsphere/inventory.h"
#include "testing/log-capture/log_capture.h"
#include "testing/object-store-contract/object_store_contract.h"

namespace nuvra::vsphere_store {
namespace {

using object_store::IsNotExist;
using object_store::ObjectStore;
using object_store::contract::ContractCaseName;
using object_store::contract::ObjectStoreContractTest;
using object_store::contract::StoreFactory;
using object_store::contract::StoreTraits;

constexpr const char* kUser = "administrator@vsphere.local";
// Contains characters that XML reserves, so logging in also exercises the escaping of credentials
// in the SOAP request.
constexpr const char* kPassword = "s3cret&<pass>";

const object_store::Time kTime = std::chrono::system_clock::now();

// The fake with the shared inventory (datacenter DC1 holding ds1) and a
// store over the folder "store" of ds1.
struct Env {
  Env() : inv(fake_vsphere::BuildInventory(fake)) {}

  // On failure this records a test failure and returns null rather than stopping the test, so the
  // tests check the pointer before using it.
  std::unique_ptr<ObjectStore> Open(const std::string& datastorePath = "store") {
    auto s = NewVMWareVSphereStore(fake.URL(), false, kUser, kPassword, "DC1", "ds1",
                                   datastorePath);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  std::vector<std::string> Files() const { return fake.Files(inv.Ds1); }

  // Must stay declared before inv: members are initialised in declaration order, and inv is built
  // from fake.
  fake_vsphere::FakeVSphere fake;
  fake_vsphere::Inventory inv;
};

// Sorted, so that the comparisons do not depend on the order in which the server returns folders
// and files.
std::vector<std::string> Names(const std::vector<object_store::ObjectInfo>& infos) {
  std::vector<std::string> names;
  for (const auto& i : infos) names.push_back(i.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// Tells the contract suite what not to expect here: no given modification time, hash or entity tag
// is kept, and a prefix must name whole path elements, so "data/mas" does not find "data/master".
StoreTraits Traits() {
  StoreTraits t;
  t.keeps_mod_time = false;
  t.keeps_sha256 = false;
  t.etag_is_sha256 = false;
  t.etag_follows_content = false;
  t.keeps_etag = false;
  t.prefix_matches_mid_element = false;
  return t;
}

INSTANTIATE_TEST_SUITE_P(VSphere, ObjectStoreContractTest,
                         ::testing::Values(StoreFactory{"VMWareVSphereStore",
                                                        [] {
                                                          // Ties the store to the fake server it talks to. The
                                                          // shared pointer returned below points at the store
                                                          // but owns the whole struct, so both live until the
                                                          // last copy is gone. The member order matters: env
                                                          // must exist before store is opened from it, and
                                                          // store is destroyed first.
                                                          struct Owned {
                                                            Env env;
                                                            std::unique_ptr<ObjectStore> store =
                                                                env.Open();
                                                          };
                                                          auto owned = std::make_shared<Owned>();
                                                          return std::shared_ptr<ObjectStore>(
                                                              owned, owned->store.get());
                                                        },
                                                        Traits()}),
                         ContractCaseName);

// Each row breaks one later stage of the construction: parsing, connecting, logging in, finding
// the datacenter, finding the datastore. The message shows which stage failed, and the counts show
// that no session is left open.
TEST(VMWareVSphereStoreTest, FailedConstructionsSayWhyAndLeaveNoSession) {
  Env env;
  struct Case {
    std::string name;
    std::string url;
    std::string password;
    std::string datacenter;
    std::string datastore;
    std::string message;  // the beginning of the error
    // 0 when construction ends before a login has succeeded, 1 when a session was already open and
    // had to be closed.
    int logouts;
  };
  // The wrong-password row passes the URL with a trailing slash and still expects this text, which
  // proves that the slash is not doubled.
  const std::string sdk = env.fake.URL() + "/sdk";
  const std::vector<Case> cases = {
      {"unparsable url", "http://[::1", kPassword, "DC1", "ds1",
       "cannot parse vSphere api url http://[::1/sdk: ", 0},
      {"nothing listening", "http://127.0.0.1:1/", kPassword, "DC1", "ds1",
       "cannot create vSphere api client: ", 0},
      {"wrong password", env.fake.URL() + "/", "wrong-secret", "DC1", "ds1",
       "cannot login vSphere: url=" + sdk + ", username=" + kUser +
           ", password=*****: ServerFaultCode: Cannot complete login",
       0},
      {"no such datacenter", env.fake.URL(), kPassword, "DC9", "ds1", "cannot find Datacenter DC9: ",
       1},
      {"no such datastore", env.fake.URL(), kPassword, "DC1", "ds9",
       "cannot find datastore \"ds9\" datacenter: \"DC1\": ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fake, so without this the logouts of earlier rows would be counted again.
    env.fake.ClearCalls();
    auto s = NewVMWareVSphereStore(c.url, false, kUser, c.password, c.datacenter, c.datastore,
                                   "store");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text().starts_with(c.message)) << s.error().text();
    EXPECT_EQ(s.error().text().find(c.password), std::string::npos);
    EXPECT_EQ(env.fake.Count("Logout"), c.logouts);
    EXPECT_EQ(env.fake.OpenSessions(), 0);
  }
}

// Runs a whole life of a store on one session. The single GET also shows that looking up a file's
// metadata does not download its content.
TEST(VMWareVSphereStoreTest, OneLoginAndOneLogoutPerStoreUnderItsOwnUserAgent) {
  Env env;
  auto store = env.Open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->PutObject("data/node/node.tgz", "package", kTime).has_value());
  ASSERT_TRUE(store->GetObject("data/node/node.tgz").has_value());
  ASSERT_TRUE(store->ListObjects("").has_value());
  ASSERT_TRUE(store->DeleteObject("data/node/node.tgz").has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(env.fake.Count("Login"), 1);
  EXPECT_EQ(env.fake.Count("Logout"), 1);
  EXPECT_EQ(env.fake.OpenSessions(), 0);
  EXPECT_EQ(env.fake.Count("PUT /folder"), 1);
  EXPECT_EQ(env.fake.Count("GET /folder"), 1);
  for (const fake_vsphere::Call& c : env.fake.Calls()) {
    if (c.Method == "RetrieveServiceContent") continue;  // sent before it is set
    EXPECT_EQ(c.UserAgent, "Nuvra") << c.Method;
  }
}

TEST(VMWareVSphereStoreTest, ListingNamesFilesBelowTheFolderAsKeys) {
  Env env;
  env.fake.PutFile(env.inv.Ds1, "store/data/master/manifest.yaml", "m");
  env.fake.PutFile(env.inv.Ds1, "store/data/master/master-1.tgz.abcdefg-partial", "half");
  env.fake.PutFile(env.inv.Ds1, "store/top", "t");
  env.fake.PutFile(env.inv.Ds1, "elsewhere/data", "not ours");
  env.fake.AddDatastoreFolder(env.inv.Ds1, "store/data/empty");

  // The folder and prefix together select a directory, and the wanted names are relative to the
  // folder alone: with "store" the names begin with "data/", while with an empty folder the same
  // files begin with "store/data/". Trailing slashes make no difference. An empty folder, part of
  // a folder's name and a missing folder give an empty list, not an error.
  struct Case {
    std::string datastorePath;
    std::string prefix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"store",
       "",
       {"data/master/manifest.yaml", "data/master/master-1.tgz.abcdefg-partial", "top"}},
      {"store", "data/master", {"data/master/manifest.yaml", "data/master/master-1.tgz.abcdefg-partial"}},
      {"store/", "data/", {"data/master/manifest.yaml", "data/master/master-1.tgz.abcdefg-partial"}},
      {"store", "data/empty/", {}},
      {"store", "data/mas", {}},
      {"store", "nothing", {}},
      {"", "store/data/master/",
       {"store/data/master/manifest.yaml", "store/data/master/master-1.tgz.abcdefg-partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.datastorePath + " prefix " + c.prefix);
    auto store = env.Open(c.datastorePath);
    ASSERT_NE(store, nullptr);
    auto list = store->ListObjects(c.prefix);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    EXPECT_EQ(Names(*list), c.want);
    for (const auto& info : *list) {
      EXPECT_TRUE(info.ETag.empty());
      EXPECT_TRUE(info.SHA256hash.empty());
      EXPECT_NE(info.ModTime, object_store::Time{});
    }
    EXPECT_TRUE(store->Close().has_value());
  }
}

// The keys cover two folders that exist, a missing file in an existing folder, and a file whose
// folder is missing too. The caller gets the same not-exist error for each.
TEST(VMWareVSphereStoreTest, ReadsOfFoldersAndMissingKeysAreNotExist) {
  Env env;
  env.fake.PutFile(env.inv.Ds1, "store/data/node/node.tgz", "pkg");
  auto store = env.Open();
  ASSERT_NE(store, nullptr);
  for (const std::string key : {"data", "data/node", "data/node/other", "missing/x"}) {
    SCOPED_TRACE(key);
    auto got = store->GetObject(key);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsNotExist(got.error())) << got.error().text();
    auto info = store->GetObjectInfo(key);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(IsNotExist(info.error())) << info.error().text();
  }
  // A key holding a search pattern's characters names only its own file.
  env.fake.PutFile(env.inv.Ds1, "store/ab", "x");
  // As a search pattern "a?" would match the file "ab" planted above, so not-exist proves that the
  // key is taken literally.
  auto pattern = store->GetObjectInfo("a?");
  ASSERT_FALSE(pattern.has_value());
  EXPECT_TRUE(IsNotExist(pattern.error()));
  EXPECT_TRUE(store->Close().has_value());
}

TEST(VMWareVSphereStoreTest, AnExpiredSessionIsRenewedOncePerOperation) {
  Env env;
  auto store = env.Open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->PutObject("k", "v", kTime).has_value());

  using Op = std::function<Status(ObjectStore&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"list", [](ObjectStore& s) -> Status {
         auto r = s.ListObjects("");
         return r ? OkStatus() : Status(std::unexpected(r.error()));
       }},
      {"get", [](ObjectStore& s) -> Status {
         auto r = s.GetObject("k");
         return r ? OkStatus() : Status(std::unexpected(r.error()));
       }},
      {"info", [](ObjectStore& s) -> Status {
         auto r = s.GetObjectInfo("k");
         return r ? OkStatus() : Status(std::unexpected(r.error()));
       }},
      {"put", [](ObjectStore& s) { return s.PutObject("k", "v2", kTime); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    env.fake.ExpireSessions();
    const int logins = env.fake.Count("Login");
    auto st = op(*store);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    // The first call is refused, one login follows and the repeated call succeeds, so the count
    // rises by exactly one.
    EXPECT_EQ(env.fake.Count("Login"), logins + 1);

    // A renewed session that is refused again ends the operation.
    env.fake.SetRejectSessions(true);
    // Here the login itself succeeds but the repeated call is refused as well, which must end the
    // operation instead of looping.
    st = op(*store);
    env.fake.SetRejectSessions(false);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("Getting NotAuthenticated after successful (?) login attempt: "),
              std::string::npos)
        << st.error().text();
    // One login from the renewal that worked and one from the renewal that was refused again; a
    // third would mean the limit on retries is gone.
    EXPECT_EQ(env.fake.Count("Login"), logins + 2);
  }

  // Deleting with an expired session renews it too.
  env.fake.ExpireSessions();
  EXPECT_TRUE(store->DeleteObject("k").has_value());

  // A renewal that cannot log in says so, without the password.
  env.fake.ExpireSessions();
  env.fake.SetPassword("changed");
  auto info = store->GetObjectInfo("k");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().text().starts_with("vSphere ObjectStore: refreshing session: "))
      << info.error().text();
  EXPECT_FALSE(IsNotExist(info.error()));
  EXPECT_EQ(info.error().text().find(kPassword), std::string::npos);
  // Close does not log in again, so with the session expired and the password changed the logout
  // fails and its error is returned.
  EXPECT_FALSE(store->Close().has_value());
}

TEST(VMWareVSphereStoreTest, WritesGoThroughATemporaryFileThatNeverStays) {
  Env env;
  auto store = env.Open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->PutObject("data/client/config", "one", kTime).has_value());
  ASSERT_TRUE(store->PutObject("data/client/config", "two", kTime).has_value());
  EXPECT_EQ(env.fake.FileContent(env.inv.Ds1, "store/data/client/config"), "two");
  // The two disk files come from the shared inventory, so the key's file is the only one the store
  // has added, with no temporary file beside it.
  EXPECT_EQ(env.Files(), (std::vector<std::string>{"disks/etcd.vmdk", "node-1/node-1.vmdk",
                                                   "store/data/client/config"}));

  // An upload that fails leaves the key's file as it was and moves nothing.
  env.fake.FailNextTransfer("PUT", 500);
  auto up = store->PutObject("data/client/config", "three", kTime);
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().text().starts_with("cannot write datastore file: store/data/client/config."))
      << up.error().text();
  EXPECT_NE(up.error().text().find("-partial: PUT "), std::string::npos) << up.error().text();
  // Both moves belong to the two successful writes above; the failed upload must not start a
  // third.
  EXPECT_EQ(env.fake.Count("MoveDatastoreFile_Task"), 2);

  // A failed move removes the temporary file.
  env.fake.FailNextTask("MoveDatastoreFile_Task", "NoDiskSpace", "No space left on the datastore");
  auto moved = store->PutObject("data/client/config", "four", kTime);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().text().starts_with(
      "cannot move temporary file to permanent src: store/data/client/config."))
      << moved.error().text();
  EXPECT_NE(moved.error().text().find(
                "-partial dest: store/data/client/config DC: Datacenter:" + env.inv.Datacenter +
                " @ /DC1 datastore:Datastore:" + env.inv.Ds1 +
                " @ /DC1/datastore/ds1: No space left on the datastore"),
            std::string::npos)
      << moved.error().text();
  EXPECT_EQ(env.fake.FileContent(env.inv.Ds1, "store/data/client/config"), "two");
  // The same three files as before: two disks and the key's file.
  EXPECT_EQ(env.Files().size(), 3u);

  // When the removal fails too, one plain log line names the file.
  testutil::LogCapture logs;
  // Both failures are queued before the write, because the removal is attempted within the same
  // PutObject call as the move.
  env.fake.FailNextTask("MoveDatastoreFile_Task", "NoDiskSpace", "No space left on the datastore");
  env.fake.FailNextTask("DeleteDatastoreFile_Task", "FileLocked", "locked");
  ASSERT_FALSE(store->PutObject("data/client/config", "five", kTime).has_value());
  const std::string text = logs.Text();
  EXPECT_NE(text.find("cannot remove temporary file: datastore=\"Datastore:" + env.inv.Ds1 +
                      " @ /DC1/datastore/ds1\", file=\"store/data/client/config."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("-partial\", delErr: locked"), std::string::npos) << text;
  auto list = store->ListObjects("data/client");
  ASSERT_TRUE(list.has_value());
  // The key's file and the temporary one that could not be removed, which the listing does not
  // hide. In sorted order the plain name comes first, as it is the beginning of the longer one, so
  // index 1 is the temporary file.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(Names(*list)[1].ends_with("-partial")) << Names(*list)[1];
  EXPECT_TRUE(store->Close().has_value());
}

// The file exists and its stat succeeds; only the transfer is made to fail. A caller that took
// this for a missing object could wrongly conclude that nothing is stored under the key.
TEST(VMWareVSphereStoreTest, AFailedDownloadIsNoMissingFile) {
  Env env;
  env.fake.PutFile(env.inv.Ds1, "store/k", "content");
  auto store = env.Open();
  ASSERT_NE(store, nullptr);
  env.fake.FailNextTransfer("GET", 503);
  auto got = store->GetObject("k");
  ASSERT_FALSE(got.has_value());
  // The wording says "cannot find", yet the error must not be of the not-exist kind, so callers
  // have to test the kind and not the text.
  EXPECT_TRUE(got.error().text().starts_with("cannot find datastore file: fileName=store/k: GET "))
      << got.error().text();
  EXPECT_FALSE(IsNotExist(got.error()));
  EXPECT_TRUE(store->Close().has_value());
}

}  // namespace
}  // namespace nuvra::vsphere_store
