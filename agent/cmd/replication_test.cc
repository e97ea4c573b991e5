// Three masters, each a process of its own with its own directory store and
// server on a loopback port, replicating between them.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "agent/cmd/store_masters_test_util.h"
#include "common/pkg/object-store/fs_local_store.h"

namespace nuvra::cmd {
namespace {

using namespace std::chrono_literals;
using object_store::Time;

constexpr int kMasters = 3;
const Time kTime = Time(std::chrono::seconds(1765785909));
// Short, so that the periodic full passes that repair what partial passes
// could not reach come within the test's patience.
constexpr const char* kFullResyncMillis = "300";

// Contents by key, as a master lists them.
using Listing = std::map<std::string, std::string>;

class ThreeMasters : public ::testing::Test {
 protected:
  std::string storeDir(int i) const { return masters_.storeDir(i); }
  void StartAll() { masters_.StartAll(); }
  void Kill(int i) { masters_.Kill(i); }
  void Restart(int i) { masters_.Restart(i); }
  std::shared_ptr<agent_store::RemoteStoreClient> client(int i) const { return masters_.client(i); }

  std::optional<Listing> listing(int i) const {
    auto c = client(i);
    auto list = c->ListObjects("");
    if (!list) return std::nullopt;
    Listing out;
    for (const auto& info : *list) {
      auto got = c->GetObject(info.Name);
      if (!got) return std::nullopt;
      out[info.Name] = got->Content;
    }
    return out;
  }

  // Waits until every master lists the same objects; that listing.
  Listing AwaitConverged(const std::function<bool(const Listing&)>& also = nullptr) {
    Listing last;
    const bool same = testutil::WaitFor(
        [&] {
          auto first = listing(0);
          if (!first) return false;
          for (int i = 1; i < kMasters; ++i) {
            if (listing(i) != first) return false;
          }
          last = *first;
          return !also || also(last);
        },
        90s);
    EXPECT_TRUE(same) << "masters still differ";
    return last;
  }

  bool holds(int i, const std::string& key, const std::string& content) const {
    auto got = client(i)->GetObject(key);
    return got && got->Content == content;
  }
  bool lacks(int i, const std::string& key) const {
    auto got = client(i)->GetObjectInfo(key);
    return !got && object_store::IsNotExist(got.error());
  }

 private:
  testutil::TempDir root_;
  testing::StoreMasters masters_{kMasters, root_.path(), kFullResyncMillis};
};

TEST_F(ThreeMasters, WritesAndDeletesReachEveryMaster) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_TRUE(client(0)->PutObject("data/node/node.tgz", "package", kTime));
  ASSERT_TRUE(client(1)->PutObject("data/master/manifest.yaml", "manifest", kTime));
  for (int i = 0; i < kMasters; ++i) {
    EXPECT_TRUE(testutil::WaitFor([&] { return holds(i, "data/node/node.tgz", "package"); }, 60s))
        << i;
    EXPECT_TRUE(
        testutil::WaitFor([&] { return holds(i, "data/master/manifest.yaml", "manifest"); }, 60s))
        << i;
  }
  auto info = client(2)->GetObjectInfo("data/node/node.tgz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ModTime, kTime) << "copies keep the writer's modification time";

  ASSERT_TRUE(client(2)->DeleteObject("data/node/node.tgz"));
  for (int i = 0; i < kMasters; ++i) {
    EXPECT_TRUE(testutil::WaitFor([&] { return lacks(i, "data/node/node.tgz"); }, 60s)) << i;
  }
  AwaitConverged();
}

// Master 2 is killed while two writers keep writing, to master 0 and to
// master 2 itself; after its restart every master holds the same set,
// including what master 2 took but had not passed on yet.
TEST_F(ThreeMasters, AMasterKilledDuringWritesCatchesUpAfterItsRestart) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::atomic<bool> stop{false};
  std::atomic<int> written0{0}, written2{0};
  auto writer = [&](int master, std::atomic<int>& count) {
    for (int n = 0; !stop && n < 400; ++n) {
      const std::string key = "data/node/w" + std::to_string(master) + "-" + std::to_string(n);
      if (client(master)->PutObject(key, key, kTime + std::chrono::seconds(n))) ++count;
    }
  };
  std::thread w0(writer, 0, std::ref(written0));
  std::thread w2(writer, 2, std::ref(written2));
  testutil::WaitFor([&] { return written0 >= 20 && written2 >= 20; }, 60s);
  ASSERT_NO_FATAL_FAILURE(Kill(2));
  testutil::WaitFor([&] { return written0 >= 60; }, 60s);
  stop = true;
  w0.join();
  w2.join();
  ASSERT_GE(written2, 20);

  ASSERT_NO_FATAL_FAILURE(Restart(2));
  const Listing all = AwaitConverged([&](const Listing& l) {
    // Everything master 0 acknowledged, and all that master 2 did.
    int from0 = 0, from2 = 0;
    for (const auto& [key, content] : l) {
      if (key != content) return false;
      from0 += key.starts_with("data/node/w0-");
      from2 += key.starts_with("data/node/w2-");
    }
    return from0 >= written0 && from2 >= written2;
  });
  EXPECT_GE(all.size(), static_cast<size_t>(written0 + written2));
}

// A delete made while a master is down does not survive that master's
// return: the returning master still holds the object, and nothing on the
// others remembers the delete, so the next full passes copy the object back
// to every master. The test pins this limitation down.
TEST_F(ThreeMasters, ADeleteWhileAMasterIsDownComesBackWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string key = "data/client/config";
  ASSERT_TRUE(client(0)->PutObject(key, "admin", kTime));
  for (int i = 0; i < kMasters; ++i) {
    ASSERT_TRUE(testutil::WaitFor([&] { return holds(i, key, "admin"); }, 60s)) << i;
  }
  ASSERT_NO_FATAL_FAILURE(Kill(2));
  ASSERT_TRUE(client(0)->DeleteObject(key));
  ASSERT_TRUE(testutil::WaitFor([&] { return lacks(0, key) && lacks(1, key); }, 60s));

  ASSERT_NO_FATAL_FAILURE(Restart(2));
  for (int i = 0; i < kMasters; ++i) {
    EXPECT_TRUE(testutil::WaitFor([&] { return holds(i, key, "admin"); }, 60s)) << i;
  }
}

// Two masters hold different contents with the same modification time:
// every master settles on the content with the greater SHA-256.
TEST_F(ThreeMasters, EqualTimeConflictConverges) {
  const std::string key = "data/node/conflict";
  const std::string a = "written on master 0", b = "written on master 1";
  const std::string winner = object_store::sha256sum(a) > object_store::sha256sum(b) ? a : b;
  {
    object_store::FSLocalStore m0(storeDir(0)), m1(storeDir(1));
    ASSERT_TRUE(m0.PutObject(key, a, kTime));
    ASSERT_TRUE(m1.PutObject(key, b, kTime));
  }
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const Listing all = AwaitConverged([&](const Listing& l) { return l.count(key) == 1; });
  EXPECT_EQ(all.at(key), winner);
}

}  // namespace
}  // namespace nuvra::cmd
