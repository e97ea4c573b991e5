#include "common/pkg/object-store/distributed_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/scripted_store.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::object_store {
namespace {

const Time kT = Time(std::chrono::seconds(1'800'000'000));
const Time kEarlier = kT - std::chrono::hours(1);
const Time kLater = kT + std::chrono::hours(1);

const std::string kOwn0 = "data/master/status-master-agent-0.yaml";
const std::string kDisc0 = "data/master/discovery-master-0.yaml";
const std::string kDisc1 = "data/master/discovery-master-1.yaml";
const std::string kDisc2 = "data/master/discovery-master-2.yaml";
const std::string kShared = "data/node/node.tgz";

TEST(FileOwnerMaster, Table) {
  const std::string huge = std::to_string(std::numeric_limits<int64_t>::max()) + "0";
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"data/master/discovery-master-2.yaml", 2},
      {"data/node/discovery-master-0.yaml", 0},
      {"discovery-master-7.yaml", 7},
      {"data/master/status-master-agent-0.yaml", 0},
      {"data/master/status-master-seeder-13.yaml", 13},
      {"data/master/status-master-4.yaml", 4},
      {"data/master/status-master-a-b-5.yaml", 5},
      {"data/master/discovery-master-01.yaml", -1},
      {"data/master/status-master-agent-01.yaml", -1},
      {"data/master/xdiscovery-master-1.yaml", -1},
      {"data/master/my-status-master-agent-1.yaml", -1},
      {"data/master/discovery-master-1.yaml.bak", -1},
      {"data/master/discovery-master-" + huge + ".yaml", -1},
      {"data/master/manifest.yaml", -1},
      {"data/node/node.tgz", -1},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(FileOwnerMaster(key), want) << key;
}

// Three masters' stores (or as many as asked) and a controller for any of
// them over the same stores.
struct Cluster {
  explicit Cluster(int n = 3, int discovery = 0) {
    for (int i = 0; i < n; ++i) stores.push_back(std::make_shared<ScriptedStore>());
    for (int i = 0; i < discovery; ++i) shared.push_back(std::make_shared<ScriptedStore>());
  }
  DistributedController Controller(int64_t own) const {
    DistributedController c;
    c.CurrentMasterOrdinal = own;
    for (const auto& s : stores) c.PeerStores.push_back(s);
    for (const auto& s : shared) c.DiscoveryStores.push_back(s);
    return c;
  }
  ScriptedStore& operator[](size_t i) { return *stores[i]; }
  int puts() const {
    int n = 0;
    for (const auto& s : stores) n += s->puts;
    return n;
  }

  std::vector<std::shared_ptr<ScriptedStore>> stores;
  std::vector<std::shared_ptr<ScriptedStore>> shared;
};

void ExpectClean(const ResyncStatus& st) {
  EXPECT_FALSE(st.Err) << st.Err->text();
  for (size_t i = 0; i < st.PeerSyncErrors.size(); ++i) {
    EXPECT_FALSE(st.PeerSyncErrors[i]) << i << ": " << st.PeerSyncErrors[i]->text();
  }
  EXPECT_FALSE(st.DiscoveryStoreErrors) << st.DiscoveryStoreErrors->text();
}

// A store that holds a key the key rule refuses still replicates the rest;
// the key is reported under the master that holds it.
TEST(DistributedController, AKeyThatBreaksTheRuleIsReportedAndTheRestReplicated) {
  testutil::TempDir dir("nuvra-store");
  auto own = std::make_shared<FSLocalStore>(dir.path());
  ASSERT_TRUE(own->PutObject(kShared, "package", kT));
  std::ofstream(dir / "data/node/bad\xff") << "bad";
  Cluster c(2);
  c[1].Seed("data/node/theirs", "t", kT);
  DistributedController ctl = c.Controller(0);
  ctl.PeerStores[0] = own;
  const ResyncStatus st = ctl.Resync();
  EXPECT_FALSE(st.Err) << st.Err->text();
  ASSERT_TRUE(st.PeerSyncErrors[0]);
  EXPECT_EQ(st.PeerSyncErrors[0]->text(),
            "Store error: the key \"data/node/bad\\xff\" breaks the key rule: Path error: the "
            "path is not valid UTF-8");
  EXPECT_FALSE(st.PeerSyncErrors[1]);
  auto theirs = own->GetObject("data/node/theirs");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->Content, "t");

  // The other master's pass reads the same listing and takes the rest.
  DistributedController other = c.Controller(1);
  other.PeerStores[0] = own;
  const ResyncStatus st1 = other.Resync();
  EXPECT_FALSE(st1.Err) << st1.Err->text();
  ASSERT_TRUE(st1.PeerSyncErrors[0]);
  EXPECT_NE(st1.PeerSyncErrors[0]->text().find("breaks the key rule"), std::string::npos);
  EXPECT_EQ(c[1].Content(kShared), "package");
}

TEST(DistributedController, FewerThanTwoMastersDoNothing) {
  for (int n : {0, 1}) {
    Cluster c(n);
    if (n == 1) c[0].Seed(kShared, "x", kT);
    auto st = c.Controller(0).Resync();
    EXPECT_EQ(st.PeerSyncErrors.size(), static_cast<size_t>(n));
    ExpectClean(st);
    for (const auto& s : c.stores) EXPECT_EQ(s->calls, 0);
  }
}

TEST(DistributedController, WithoutItsOwnStoreThePassEnds) {
  Cluster c(2);
  for (int64_t own : {-1, 2}) {
    auto st = c.Controller(own).Resync();
    ASSERT_TRUE(st.Err);
    EXPECT_EQ(st.Err->text(), "Store error: own local store is not available");
  }
  auto ctl = c.Controller(1);
  ctl.PeerStores[1] = nullptr;
  auto st = ctl.Resync();
  ASSERT_TRUE(st.Err);
  EXPECT_EQ(st.PeerSyncErrors.size(), 2u);
  EXPECT_EQ(c[0].calls, 0);
}

TEST(DistributedController, OwnFilesGoEverywhereAsTheyAreHere) {
  Cluster c;
  c[0].Seed(kOwn0, "mine", kEarlier);
  c[2].Seed(kOwn0, "stale", kLater);  // other content, newer: replaced all the same
  c[0].Seed(kDisc1, "", kT);          // unrelated, so master 0 gets no write for it
  c[1].Seed(kDisc1, "", kT);
  c[2].Seed(kDisc1, "", kT);
  ExpectClean(c.Controller(0).Resync());
  for (size_t i : {1u, 2u}) {
    auto got = c[i].GetObject(kOwn0);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Content, "mine");
    EXPECT_EQ(got->Info->ModTime, kEarlier);
  }
  EXPECT_EQ(c.puts(), 2);
  // Once equal, nothing is written again.
  ExpectClean(c.Controller(0).Resync());
  EXPECT_EQ(c.puts(), 2);
}

TEST(DistributedController, ALostOwnFileIsDeletedEverywhere) {
  Cluster c;
  c[1].Seed(kDisc0, "old", kT);
  c[2].Seed(kDisc0, "old", kT);
  ExpectClean(c.Controller(0).Resync());
  EXPECT_TRUE(IsNotExist(c[1].GetObjectInfo(kDisc0).error()));
  EXPECT_TRUE(IsNotExist(c[2].GetObjectInfo(kDisc0).error()));
}

TEST(DistributedController, AnotherMastersFileIsTakenFromItsOwner) {
  Cluster c;
  c[0].Seed(kDisc2, "local, newer", kLater);
  c[1].Seed(kDisc2, "master 1's, newest", kLater + std::chrono::hours(1));
  c[2].Seed(kDisc2, "owner's", kEarlier);
  ExpectClean(c.Controller(0).Resync());
  auto got = c[0].GetObject(kDisc2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "owner's");
  EXPECT_EQ(got->Info->ModTime, kEarlier);
  EXPECT_EQ(c[1].Content(kDisc2), "master 1's, newest") << "a pass only writes its own store";

  // Without the owner's copy the newest other one is taken.
  Cluster d;
  d[1].Seed(kDisc2, "from 1", kT);
  ExpectClean(d.Controller(0).Resync());
  EXPECT_EQ(d[0].Content(kDisc2), "from 1");
}

TEST(DistributedController, NewestCopyOfASharedFileWinsLowestOrdinalOnATie) {
  Cluster c(4);
  c[1].Seed(kShared, "same", kT);
  c[2].Seed(kShared, "same", kT);
  c[3].Seed(kShared, "older", kEarlier);
  ExpectClean(c.Controller(0).Resync());
  EXPECT_EQ(c[0].Content(kShared), "same");
  EXPECT_EQ(c[1].gets, 1);
  EXPECT_EQ(c[2].gets, 0);
  EXPECT_EQ(c[3].gets, 0);
  EXPECT_EQ(c[3].Content(kShared), "older") << "a full pass only pulls";

  // A local copy that is not older stays.
  Cluster d;
  d[0].Seed(kShared, "local", kT);
  d[1].Seed(kShared, "older", kEarlier);
  ExpectClean(d.Controller(0).Resync());
  EXPECT_EQ(d[0].Content(kShared), "local");
  EXPECT_EQ(d[0].puts, 0);
}

// Different contents written at the same instant on two masters: every
// master ends with the one of the greater SHA-256, whichever pass runs
// first, instead of each keeping its own for ever.
TEST(DistributedController, EqualTimesSettleOnTheGreaterDigest) {
  const std::string a = "content a", b = "content b";
  const std::string winner = sha256sum(a) > sha256sum(b) ? a : b;
  for (int first : {0, 1, 2}) {
    SCOPED_TRACE(first);
    Cluster c;
    c[0].Seed(kShared, a, kT);
    c[1].Seed(kShared, b, kT);
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < 3; ++k) ExpectClean(c.Controller((first + k) % 3).Resync());
    }
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].Content(kShared), winner) << i;
  }

  // The same for a write noted here: pushed only when it is the winner.
  Cluster c;
  c[0].Seed(kShared, a, kT);
  c[1].Seed(kShared, b, kT);
  UpdatedObjects updated{{kShared, true}};
  for (int64_t own : {0, 1}) ExpectClean(c.Controller(own).ResyncPartial(&updated, nullptr));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].Content(kShared), winner) << i;
  for (int64_t own : {0, 1, 2}) ExpectClean(c.Controller(own).Resync());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].Content(kShared), winner) << i;
}

TEST(DistributedController, LocalDeleteSpreadsOnlyOverOlderCopies) {
  struct Case {
    const char* name;
    std::string key;
    Time copyTime;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"older copy", kShared, kEarlier, true},
      {"newer copy", kShared, kLater, false},
      // A file of master 1 goes by master 1's copy alone.
      {"owner's older copy", "data/master/status-master-seeder-1.yaml", kEarlier, true},
      {"owner's newer copy", "data/master/status-master-seeder-1.yaml", kLater, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cluster c;
    c[1].Seed(tc.key, "copy", tc.copyTime);
    c[2].Seed(tc.key, "copy", kEarlier);
    DeletedObjects deleted{{tc.key, kT}};
    ExpectClean(c.Controller(0).ResyncPartial(nullptr, &deleted));
    for (size_t i : {1u, 2u}) EXPECT_EQ(c[i].Content(tc.key).empty(), tc.deleted) << i;
    if (!tc.deleted) {
      // The next full pass brings the file back here.
      ExpectClean(c.Controller(0).Resync());
      EXPECT_EQ(c[0].Content(tc.key), "copy");
    }
  }

  // Deleted, then written again before the pass: left alone everywhere.
  Cluster c;
  c[0].Seed(kShared, "again", kLater);
  c[1].Seed(kShared, "copy", kEarlier);
  UpdatedObjects updated{{kShared, true}};
  DeletedObjects deleted{{kShared, kT}};
  ExpectClean(c.Controller(0).ResyncPartial(&updated, &deleted));
  EXPECT_EQ(c[0].Content(kShared), "again");
  EXPECT_EQ(c[1].Content(kShared), "copy");
  EXPECT_EQ(c.puts(), 0);
}

TEST(DistributedController, LocalWritesArePushedOnlyWhenNewest) {
  Cluster c;
  c[0].Seed(kShared, "new", kT);
  c[1].Seed(kShared, "old", kEarlier);
  c[2].Seed(kShared, "new", kEarlier);  // same content, other time
  UpdatedObjects updated{{kShared, true}, {"data/node/check", false}};
  ExpectClean(c.Controller(0).ResyncPartial(&updated, nullptr));
  EXPECT_EQ(c[1].Content(kShared), "new");
  EXPECT_EQ(c[1].puts, 1);
  EXPECT_EQ(c[2].puts, 0) << "same content is not written";
  EXPECT_EQ(c[1].infos + c[2].infos, 2) << "only the flagged key is asked for";
  EXPECT_EQ(c[1].lists + c[2].lists, 0) << "a partial pass never lists";

  Cluster d;
  d[0].Seed(kShared, "new here", kT);
  d[1].Seed(kShared, "newer there", kLater);
  ExpectClean(d.Controller(0).ResyncPartial(&updated, nullptr));
  EXPECT_EQ(d.puts(), 0);
  EXPECT_EQ(d[2].Content(kShared), "");

  // Present but empty sets: a partial pass over nothing.
  Cluster e;
  e[0].Seed(kShared, "x", kT);
  UpdatedObjects none;
  ExpectClean(e.Controller(0).ResyncPartial(&none, nullptr));
  EXPECT_EQ(e[1].calls + e[2].calls, 0);
}

TEST(DistributedController, AnUnreachableMasterGetsItsErrorsAndTheSharedEndpointsStepIn) {
  const Error unreachable("dial tcp 10.0.0.1:11251: connect: connection refused");
  Cluster c(3, 2);
  c[1].fail = unreachable;
  c[0].Seed(kOwn0, "mine", kT);
  c[0].Seed(kDisc1, "1 as known here", kEarlier);
  c[0].Seed(kDisc2, "2", kT);
  c[2].Seed(kOwn0, "mine", kT);
  c[2].Seed(kDisc2, "2", kT);
  c.shared[0]->Seed(kDisc1, "1 via the shared endpoint", kT);
  c.shared[1]->Seed(kDisc1, "1 older", kEarlier + std::chrono::minutes(1));
  c.shared[1]->Seed(kDisc2, "2 stale", kLater);  // not taken: master 2 answers for itself

  auto st = c.Controller(0).Resync();
  EXPECT_FALSE(st.Err);
  EXPECT_FALSE(st.PeerSyncErrors[0]);
  ASSERT_TRUE(st.PeerSyncErrors[1]);
  EXPECT_EQ(st.PeerSyncErrors[1]->text(),
            Sprintf(R"(["%s","%s"])", unreachable.text(), unreachable.text()))
      << "the list, then the push of master 0's own file";
  EXPECT_FALSE(st.PeerSyncErrors[2]);
  EXPECT_FALSE(st.DiscoveryStoreErrors);
  for (const auto& s : c.shared) EXPECT_EQ(s->Content(kOwn0), "mine");
  EXPECT_EQ(c[0].Content(kDisc1), "1 via the shared endpoint");
  // Master 2's discovery file: the newer shared copy is taken too, since
  // the refresh runs for every other master; the next pass puts the
  // owner's copy back.
  EXPECT_EQ(c[0].Content(kDisc2), "2 stale");
  c[1].fail.reset();
  ExpectClean(c.Controller(0).Resync());
  EXPECT_EQ(c[0].Content(kDisc2), "2");
}

TEST(DistributedController, OwnStoreFailuresEndThePassPeerFailuresDoNot) {
  const Error broken("open /var/lib/store: input/output error");
  Cluster c;
  c[0].fail = broken;
  c[1].Seed(kShared, "x", kT);
  auto st = c.Controller(0).Resync();
  ASSERT_TRUE(st.Err);
  EXPECT_EQ(*st.Err, broken);
  EXPECT_EQ(c[0].lists, 1);
  EXPECT_EQ(c[1].calls + c[2].calls, 0) << "the own store is listed first";

  // An absent master is reported and the others are served.
  Cluster d;
  d[0].Seed(kOwn0, "mine", kT);
  auto ctl = d.Controller(0);
  ctl.PeerStores[1] = nullptr;
  st = ctl.Resync();
  EXPECT_FALSE(st.Err);
  ASSERT_TRUE(st.PeerSyncErrors[1]);
  EXPECT_EQ(st.PeerSyncErrors[1]->text(),
            "Peer member error: master 1 is undefined during secrets sync");
  EXPECT_EQ(d[2].Content(kOwn0), "mine");
}

// A master whose request timed out is not asked again in the same pass:
// one stalled master costs a pass one time limit, and the others get
// every key.
TEST(DistributedController, AStalledMasterIsAskedOncePerPass) {
  const Error timedOut("Get \"https://10.0.0.1:11251/secret-store/data\": timed out",
                       ErrorKind::kTimeout);
  Cluster c;
  c[1].fail = timedOut;
  UpdatedObjects updated;
  for (const std::string& key :
       std::vector<std::string>{"data/node/a", "data/node/b", "data/node/c", kOwn0}) {
    c[0].Seed(key, "v " + key, kT);
    updated[key] = true;
  }
  auto st = c.Controller(0).ResyncPartial(&updated, nullptr);
  EXPECT_FALSE(st.Err);
  EXPECT_EQ(c[1].calls, 1);
  ASSERT_TRUE(st.PeerSyncErrors[1]);
  EXPECT_EQ(*st.PeerSyncErrors[1], timedOut);
  for (const auto& [key, flag] : updated) EXPECT_EQ(c[2].Content(key), "v " + key) << key;

  // The next pass asks again; master 1's own full pass fetches the rest.
  c[1].fail.reset();
  ExpectClean(c.Controller(0).ResyncPartial(&updated, nullptr));
  EXPECT_EQ(c[1].Content(kOwn0), "v " + kOwn0) << "master 0 pushes its own file";
  ExpectClean(c.Controller(1).Resync());
  for (const auto& [key, flag] : updated) EXPECT_EQ(c[1].Content(key), "v " + key) << key;

  // Other failures do not stop the asking.
  c[1].fail = Error("Error response status code 500(500 Internal Server Error): disk full");
  const int asked = c[1].infos;
  st = c.Controller(0).ResyncPartial(&updated, nullptr);
  EXPECT_EQ(c[1].infos - asked, 4);
}

}  // namespace
}  // namespace nuvra::object_store
