#include "common/pkg/object-store/resync_filter_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/pkg/object-store/scripted_store.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/fake_clock.h"

namespace nuvra::object_store {
namespace {

using namespace std::chrono_literals;

const Time kT = Time(std::chrono::seconds(1'800'000'000));

// Holds a store's calls at a gate until the test opens it.
class Gate {
 public:
  void Close() {
    std::lock_guard l(m_);
    open_ = false;
  }
  void Open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
    --waiting_;
  }
  // Blocks until some call waits at the closed gate.
  void AwaitCaller() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class ResyncFilterTest : public ::testing::Test {
 protected:
  // A recording store over local with the given peers after it (master 0
  // being local).
  std::unique_ptr<ResyncFilterObjectStore> Make(int peers, Duration interval) {
    ResyncSettings s;
    s.Store = local;
    s.CurrentMasterOrdinal = 0;
    s.PeerStores.push_back(local);
    for (int i = 1; i < peers; ++i) s.PeerStores.push_back(peer);
    s.FullResyncInterval = interval;
    clock.SetNow(kT);
    return std::make_unique<ResyncFilterObjectStore>(std::move(s), &clock);
  }
  static bool WaitFor(const std::function<bool()>& cond) {
    return testutil::WaitFor(cond, std::chrono::seconds(30));
  }
  static std::function<bool()> Passes(ResyncFilterObjectStore& r, uint64_t n) {
    return [&r, n] {
      auto st = r.ProcessStatus();
      return st.Waiting && st.ResyncCounter >= n;
    };
  }
  // Holds the peer's next call until the gate opens again.
  void HoldPeer() {
    gate.Close();
    peer->before = [this](const char*) { gate.Pass(); };
  }

  std::shared_ptr<ScriptedStore> local = std::make_shared<ScriptedStore>();
  std::shared_ptr<ScriptedStore> peer = std::make_shared<ScriptedStore>();
  testutil::FakeClock clock;
  Gate gate;
  const Duration kNoTicks{-1};
};

TEST_F(ResyncFilterTest, OnePeerEntryRunsNothing) {
  auto r = Make(1, Duration{0});
  ASSERT_TRUE(r->PutObject("data/node/a", "x", kT));
  r->StartResyncProcess();
  for (int i = 0; i < 2; ++i) {
    auto st = r->ProcessStatus();
    EXPECT_TRUE(st.Started);
    EXPECT_FALSE(st.Stopped);
    EXPECT_FALSE(st.Waiting);
    EXPECT_FALSE(st.Last.Err);
    EXPECT_TRUE(st.Last.PeerSyncErrors.empty());
    EXPECT_EQ(st.LastResync, Time{});
    EXPECT_EQ(st.ResyncCounter, 0u);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(r->FullResyncCompleted()) << "nobody to wait for";
  EXPECT_EQ(local->lists, 0);
}

// A full pass that failed stays in view after partial passes that
// succeed: they cover a few keys and say nothing of the rest.
TEST_F(ResyncFilterTest, AFailedFullPassStaysInViewAfterPartialPasses) {
  peer->fail = Error("peer listing failed");
  auto r = Make(2, kNoTicks);
  r->StartResyncProcess();
  ASSERT_TRUE(WaitFor(Passes(*r, 1)));
  auto st = r->ProcessStatus();
  EXPECT_TRUE(st.LastWasFull);
  EXPECT_TRUE(Failed(st.Last));
  EXPECT_EQ(st.FullResyncCounter, 1u);
  EXPECT_EQ(st.FailedFullResyncCounter, 1u);

  peer->fail.reset();
  ASSERT_TRUE(r->PutObject("data/node/mine", "m", kT));
  ASSERT_TRUE(WaitFor(Passes(*r, 2)));
  st = r->ProcessStatus();
  EXPECT_FALSE(st.LastWasFull);
  EXPECT_FALSE(Failed(st.Last)) << "the partial pass reached the peer";
  ASSERT_TRUE(Failed(st.LastFull));
  ASSERT_TRUE(st.LastFull.PeerSyncErrors[1]);
  EXPECT_EQ(st.LastFull.PeerSyncErrors[1]->text(), "peer listing failed");
  EXPECT_EQ(st.FullResyncCounter, 1u);
  EXPECT_EQ(st.FailedFullResyncCounter, 1u);
}

TEST_F(ResyncFilterTest, StartRunsAFullPassThenPartialPassesForWrites) {
  peer->Seed("data/node/from-peer", "p", kT);
  auto r = Make(2, kNoTicks);
  EXPECT_FALSE(r->FullResyncCompleted());
  r->StartResyncProcess();
  r->StartResyncProcess();  // no second worker
  ASSERT_TRUE(WaitFor(Passes(*r, 1)));
  auto st = r->ProcessStatus();
  EXPECT_EQ(st.ResyncCounter, 1u);
  EXPECT_EQ(st.LastResync, kT);
  EXPECT_EQ(st.Last.PeerSyncErrors.size(), 2u);
  EXPECT_TRUE(r->FullResyncCompleted());
  EXPECT_EQ(local->Content("data/node/from-peer"), "p");

  ASSERT_TRUE(r->PutObject("data/node/mine", "m", kT));
  ASSERT_TRUE(WaitFor([&] { return peer->Content("data/node/mine") == "m"; }));
  clock.SetNow(kT + 1h);
  ASSERT_TRUE(r->DeleteObject("data/node/from-peer"));
  ASSERT_TRUE(WaitFor([&] { return peer->Content("data/node/from-peer").empty(); }));
  ASSERT_TRUE(WaitFor(Passes(*r, 3)));
  EXPECT_EQ(r->ProcessStatus().LastResync, kT + 1h);
  EXPECT_EQ(peer->lists, 1) << "no periodic pass with a negative interval";
}

TEST_F(ResyncFilterTest, TheTickerRequestsFullPasses) {
  auto r = Make(2, Duration{10 * Duration::kMillisecond});
  r->StartResyncProcess();
  ASSERT_TRUE(WaitFor([&] { return peer->lists >= 3; }));
  r->StopResyncProcess();
  EXPECT_TRUE(r->ProcessStatus().Stopped);
}

TEST_F(ResyncFilterTest, RefusedWritesAreNotNoted) {
  auto r = Make(2, kNoTicks);
  r->StartResyncProcess();
  ASSERT_TRUE(WaitFor(Passes(*r, 1)));
  local->fail = Error("read-only file system");
  EXPECT_EQ(r->PutObject("data/node/refused", "x", kT).error().text(), "read-only file system");
  EXPECT_FALSE(r->DeleteObject("data/node/refused"));
  local->fail.reset();
  const int before = peer->infos;
  ASSERT_TRUE(r->PutObject("data/node/taken", "x", kT));
  ASSERT_TRUE(WaitFor(Passes(*r, 2)));
  EXPECT_EQ(peer->infos - before, 1) << "the partial pass asks for the noted key only";
  EXPECT_EQ(peer->Content("data/node/taken"), "x");
}

TEST_F(ResyncFilterTest, KeysNotedDuringAPassMakeOneNextPass) {
  auto r = Make(2, kNoTicks);
  HoldPeer();
  r->StartResyncProcess();
  gate.AwaitCaller();  // the full pass waits on the peer
  ASSERT_TRUE(r->PutObject("data/node/twice", "1", kT));
  ASSERT_TRUE(r->PutObject("data/node/twice", "2", kT + 1s));
  // Deleted and written again: the pass sees the delete, finds the key
  // here, and leaves it alone everywhere.
  ASSERT_TRUE(local->PutObject("data/node/back", "old", kT));
  peer->Seed("data/node/back", "peer's", kT - 1h);
  ASSERT_TRUE(r->DeleteObject("data/node/back"));
  ASSERT_TRUE(r->PutObject("data/node/back", "again", kT));
  const int putsBefore = peer->puts;
  gate.Open();
  ASSERT_TRUE(WaitFor(Passes(*r, 2)));
  EXPECT_EQ(r->ProcessStatus().ResyncCounter, 2u);
  EXPECT_EQ(peer->Content("data/node/twice"), "2");
  EXPECT_EQ(peer->Content("data/node/back"), "peer's");
  EXPECT_EQ(peer->puts - putsBefore, 1);
}

// A delete made while a full pass runs, with the next tick already due:
// the running pass does not bring the object back from the peer, and the
// next full pass does not either, since the noted delete goes first.
TEST_F(ResyncFilterTest, ADeleteDuringAPassWithATickDueSpreads) {
  const std::string key = "data/node/gone";
  local->Seed(key, "x", kT - 1h);
  peer->Seed(key, "x", kT - 1h);
  auto r = Make(2, Duration{5 * Duration::kMillisecond});
  HoldPeer();
  r->StartResyncProcess();
  gate.AwaitCaller();  // the full pass has listed the local store
  ASSERT_TRUE(r->DeleteObject(key));
  std::this_thread::sleep_for(30ms);  // ticks meanwhile
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return peer->Content(key).empty(); }));
  const uint64_t after = r->ProcessStatus().ResyncCounter;
  ASSERT_TRUE(WaitFor(Passes(*r, after + 2)));
  EXPECT_EQ(local->Content(key), "");
  EXPECT_EQ(peer->Content(key), "");
}

TEST_F(ResyncFilterTest, StopBeforeStartDoesNothing) {
  auto r = Make(2, kNoTicks);
  r->StopResyncProcess();
  EXPECT_FALSE(r->ProcessStatus().Stopped);
  r->StartResyncProcess();
  ASSERT_TRUE(WaitFor(Passes(*r, 1)));
  r->StopResyncProcess();
  r->StartResyncProcess();  // a stopped process stays stopped
  auto st = r->ProcessStatus();
  EXPECT_TRUE(st.Started);
  EXPECT_TRUE(st.Stopped);
}

// Stopping while keys wait: the running pass ends, no other one runs, and
// the destructor returns only when the threads are gone.
TEST_F(ResyncFilterTest, StopLeavesNotedKeysAndTheOwnerJoinsTheThreads) {
  auto r = Make(2, Duration{0});
  HoldPeer();
  r->StartResyncProcess();
  gate.AwaitCaller();
  ASSERT_TRUE(r->PutObject("data/node/late", "x", kT));
  r->StopResyncProcess();
  gate.Open();
  r.reset();
  EXPECT_EQ(peer->infos, 0);
  EXPECT_EQ(peer->lists, 1);
  EXPECT_EQ(peer->Content("data/node/late"), "");
}

TEST_F(ResyncFilterTest, AFullPassThatFailsDoesNotCountAsCompleted) {
  local->fail = Error("input/output error");
  auto r = Make(2, kNoTicks);
  r->StartResyncProcess();
  ASSERT_TRUE(WaitFor(Passes(*r, 1)));
  auto st = r->ProcessStatus();
  ASSERT_TRUE(st.Last.Err);
  EXPECT_EQ(st.Last.Err->text(), "input/output error");
  EXPECT_FALSE(r->FullResyncCompleted());
}

}  // namespace
}  // namespace nuvra::object_store
