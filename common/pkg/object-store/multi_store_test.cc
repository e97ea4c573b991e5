/*
 * Tests the fail-over walk, its sticky ordering and the plain forwarding of FilterObjectStore
 * against scripted stores. A test sets fail to make a store return an error, seeds content to make
 * it answer, and then reads the call counters, which show which stores were asked and how often.
 * The counters matter as much as the results, since a right answer could also come from a walk
 * that asked too many stores.
 */
#include "common/pkg/object-store/multi_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/pkg/object-store/scripted_store.h"

namespace nuvra::object_store {
namespace {

// A fixed time for stored objects; no test here compares it.
const Time kTime = Time(std::chrono::seconds(1'800'000'000));

// Neither a refusal nor a not-exist, so the walk goes on to the next store. kRefused below carries
// the 401 text that IsPermission recognises, so it ends the walk.
const Error kUnreachable("dial tcp 127.0.0.1:9443: connect: connection refused");
const Error kRefused(
    "Error response status code 401(401 Unauthorized): Authorization error: Access denied");

// Two fresh stores and a MultiStore over them, a before b. The MultiStore shares ownership, so a
// test can still script and count through a and b after building it.
struct Pair {
  std::shared_ptr<ScriptedStore> a = std::make_shared<ScriptedStore>();
  std::shared_ptr<ScriptedStore> b = std::make_shared<ScriptedStore>();
  std::unique_ptr<MultiStore> Multi(bool stick) const { return NewMultiStore({a, b}, stick); }
};

// The first get costs one call to each store in both modes. On the second, a sticky store starts
// with b and leaves a at one call, while a plain one asks a again and takes it to two.
TEST(MultiStore, FailsOverAndSticksOnlyWhenAsked) {
  for (const bool stick : {false, true}) {
    SCOPED_TRACE(stick ? "sticky" : "not sticky");
    Pair p;
    p.a->fail = kUnreachable;
    p.b->Seed("k", "from b", kTime);
    auto multi = p.Multi(stick);
    auto got = multi->GetObject("k");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Content, "from b");
    EXPECT_EQ(p.a->calls, 1);
    EXPECT_EQ(p.b->calls, 1);

    got = multi->GetObject("k");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(p.a->calls, stick ? 1 : 2);
    EXPECT_EQ(p.b->calls, 2);
  }
}

// Follows the order through three calls. It starts as a, b, c, and the first put ends on c, giving
// c, a, b. The second put fails on c and ends on a, giving a, c, b, so the list asks a alone.
TEST(MultiStore, StickyOrderFollowsTheLastAnsweringStore) {
  auto a = std::make_shared<ScriptedStore>(), b = std::make_shared<ScriptedStore>(),
       c = std::make_shared<ScriptedStore>();
  a->fail = kUnreachable;
  b->fail = kUnreachable;
  auto multi = NewMultiStore({a, b, c}, true);
  ASSERT_TRUE(multi->PutObject("k", "v", kTime).has_value());
  EXPECT_EQ(c->calls, 1);
  // c is in front now; a failure of c walks on to a, then b, in their order.
  c->fail = kUnreachable;
  a->fail.reset();
  ASSERT_TRUE(multi->PutObject("k", "v", kTime).has_value());
  EXPECT_EQ(c->calls, 2);
  EXPECT_EQ(a->calls, 2);
  // b keeps the single call from the first put, because a answered before its turn came.
  EXPECT_EQ(b->calls, 1);
  ASSERT_TRUE(multi->ListObjects("").has_value());
  EXPECT_EQ(a->calls, 3);
  EXPECT_EQ(c->calls, 2);
}

// Each case scripts the first store and checks through second_calls whether the second was
// reached: 0 when the first answer was final, 1 when the walk went on. Not-exist is final for
// reads and deletes but not for puts and lists, while a refusal is final for the put and the list
// tried here.
TEST(MultiStore, DefinitiveAnswersEndTheWalk) {
  struct Case {
    const char* name;
    std::optional<Error> first_error;       // unset: the first store answers from its content
    std::function<bool(MultiStore&)> call;  // true when the answer is what the case expects
    int second_calls;
  };
  const std::vector<Case> cases = {
      {"get of a key missing in the first store gives not-exist", std::nullopt,
       [](MultiStore& m) {
         // The key does exist in b, but the empty first store answers not-exist and that answer
         // stands.
         auto r = m.GetObject("only-in-b");
         return !r && IsNotExist(r.error());
       },
       0},
      {"info of a missing key gives not-exist", std::nullopt,
       [](MultiStore& m) {
         auto r = m.GetObjectInfo("only-in-b");
         return !r && IsNotExist(r.error());
       },
       0},
      {"delete of a missing key gives not-exist", std::nullopt,
       [](MultiStore& m) {
         auto r = m.DeleteObject("only-in-b");
         return !r && IsNotExist(r.error());
       },
       0},
      {"a refused put is returned as it is", kRefused,
       [](MultiStore& m) {
         auto r = m.PutObject("k", "v", kTime);
         // Comparing the whole error shows that the walk adds no wrapping of its own.
         return !r && r.error() == kRefused;
       },
       0},
      {"a refused list is returned as it is", kRefused,
       [](MultiStore& m) {
         auto r = m.ListObjects("");
         return !r && r.error() == kRefused;
       },
       0},
      {"a put failing with not-exist goes on", ErrNotExist(),
       [](MultiStore& m) { return m.PutObject("k", "v", kTime).has_value(); }, 1},
      {"a list failing with not-exist goes on", ErrNotExist(),
       [](MultiStore& m) {
         auto r = m.ListObjects("");
         // The single record is the one seeded in b, so the list came from the second store.
         return r && r->size() == 1;
       },
       1},
      {"an unreachable first store sends a delete on", kUnreachable,
       [](MultiStore& m) { return m.DeleteObject("only-in-b").has_value(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // An unset first_error clears the failure and leaves a reachable but empty.
    p.a->fail = c.first_error;
    p.b->Seed("only-in-b", "b", kTime);
    auto multi = p.Multi(false);
    EXPECT_TRUE(c.call(*multi));
    EXPECT_EQ(p.a->calls, 1);
    EXPECT_EQ(p.b->calls, c.second_calls);
  }
}

// A matching etag gives a result with neither Info nor Content. The walk must take it as an
// answer; if it took the empty object for a failure, b would be asked too.
TEST(MultiStore, NotModifiedIsASuccess) {
  Pair p;
  p.a->Seed("k", "same", kTime);
  p.b->Seed("k", "same", kTime);
  auto multi = p.Multi(false);
  // The digest of the content serves as the etag, so the test relies on the stores deriving their
  // ETag that way.
  auto r = multi->GetObjectIfModified("k", sha256sum("same"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->Info.has_value());
  EXPECT_TRUE(r->Content.empty());
  EXPECT_EQ(p.b->calls, 0);
}

TEST(MultiStore, AllFailingGivesTheLastError) {
  auto a = std::make_shared<ScriptedStore>(), b = std::make_shared<ScriptedStore>(),
       c = std::make_shared<ScriptedStore>();
  a->fail = Error("first");
  b->fail = Error("second");
  c->fail = Error("third");
  // Sticky on purpose: a walk that fails everywhere must move no store, so "third" is still the
  // last error on the second call.
  auto multi = NewMultiStore({a, b, c}, true);
  auto r = multi->GetObject("k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "third");
  auto put = multi->PutObject("k", "v", kTime);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(), "third");
  EXPECT_EQ(a->calls, 2);
}

// With an empty list the walk never runs a call and falls through to its own error. Close has
// nothing that could fail and succeeds.
TEST(MultiStore, NoStores) {
  auto multi = NewMultiStore({}, false);
  EXPECT_EQ(multi->GetObject("k").error().text(), "no stores in a MiltiStore");
  EXPECT_EQ(multi->GetObjectIfModified("k", "t").error().text(), "no stores in a MiltiStore");
  EXPECT_EQ(multi->GetObjectInfo("k").error().text(), "no stores in a MiltiStore");
  EXPECT_EQ(multi->ListObjects("").error().text(), "no stores in a MiltiStore");
  EXPECT_EQ(multi->PutObject("k", "", kTime).error().text(), "no stores in a MiltiStore");
  EXPECT_EQ(multi->DeleteObject("k").error().text(), "no stores in a MiltiStore");
  EXPECT_TRUE(multi->Close().has_value());
}

// The failure of a must not keep b from being closed, which the two counters confirm.
TEST(MultiStore, CloseClosesEveryStoreAndJoinsErrors) {
  Pair p;
  p.a->close_error = Error("a failed");
  p.b->close_error = Error("b failed");
  auto both = p.Multi(false)->Close();
  ASSERT_FALSE(both.has_value());
  // Two failures are joined into one text in closing order. A lone failure, as in the second half,
  // comes back as the original error without the brackets.
  EXPECT_EQ(both.error().text(), R"(["a failed","b failed"])");
  EXPECT_EQ(p.a->calls, 1);
  EXPECT_EQ(p.b->calls, 1);

  p.a->close_error.reset();
  auto one = p.Multi(false)->Close();
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), *p.b->close_error);
}

// Threads that move stores to the front while others walk the list still
// get an answer from a working store on every call.
TEST(MultiStore, StickyReorderingUnderConcurrentCalls) {
  auto down = std::make_shared<ScriptedStore>(), b = std::make_shared<ScriptedStore>(),
       c = std::make_shared<ScriptedStore>();
  down->fail = kUnreachable;
  b->Seed("k", "v", kTime);
  c->Seed("k", "v", kTime);
  auto multi = NewMultiStore({down, b, c}, true);
  // Atomic because eight threads may add to it; it is read after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = multi->GetObject("k");
        // b and c hold the same content, so it does not matter which one answers. Each successful
        // get also takes the exclusive lock to move its store, even one already in front, so the
        // 1600 calls keep copying and reordering the list at once.
        if (!got || got->Content != "v") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// A call that fails over while another call moves a store to the front
// still asks each store once, in the order it began with: here the first
// store's failure lets a second call through that ends on c, so the list
// reads c, a, b by the time the first call walks on.
TEST(MultiStore, WalkKeepsTheOrderItBeganWith) {
  auto a = std::make_shared<ScriptedStore>(), b = std::make_shared<ScriptedStore>(),
       c = std::make_shared<ScriptedStore>();
  a->fail = kUnreachable;
  b->fail = kUnreachable;
  c->Seed("k", "from c", kTime);
  auto multi = NewMultiStore({a, b, c}, true);
  bool nested = false;
  a->before = [&](const char*) {
    // The flag is set before the inner get, whose own call to a runs this hook again; without it
    // the hook would recurse without end. The inner get also needs the exclusive lock on this same
    // thread, so a walk that kept its shared lock during the call would hang here.
    if (std::exchange(nested, true)) return;
    ASSERT_TRUE(multi->GetObject("k").has_value());
  };
  ASSERT_TRUE(multi->GetObject("k").has_value());
  // Each store twice: once for the inner call, once for the outer one.
  EXPECT_EQ(a->gets, 2);
  // A walk reading the live list by position would meet c, a, b after its first step and ask a and
  // b next, leaving a with three gets and c with one.
  EXPECT_EQ(b->gets, 2);
  EXPECT_EQ(c->gets, 2);
}

// The key is put first and deleted last, so the reads between have something to find.
TEST(FilterObjectStore, ForwardsEveryOperation) {
  auto inner = std::make_shared<ScriptedStore>();
  FilterObjectStore filter(inner);
  ASSERT_TRUE(filter.PutObject("k", "v", kTime).has_value());
  ASSERT_TRUE(filter.GetObject("k").has_value());
  ASSERT_TRUE(filter.GetObjectIfModified("k", "x").has_value());
  ASSERT_TRUE(filter.GetObjectInfo("k").has_value());
  ASSERT_TRUE(filter.ListObjects("").has_value());
  ASSERT_TRUE(filter.DeleteObject("k").has_value());
  inner->close_error = Error("closing failed");
  auto closed = filter.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), *inner->close_error);
  // Six object operations and one Close make seven, so no forward was dropped or doubled.
  EXPECT_EQ(inner->calls, 7);
  inner->fail = kUnreachable;
  EXPECT_EQ(filter.GetObject("k").error(), kUnreachable);
}

}  // namespace
}  // namespace nuvra::object_store
