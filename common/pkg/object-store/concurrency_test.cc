#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::object_store {
namespace {

using testutil::TempDir;

constexpr int kThreads = 8;
constexpr int kRounds = 60;
constexpr int kKeys = 3;
constexpr int kWrites = kThreads * kRounds;

const Time kTime = Time(std::chrono::seconds(1'800'000'000));

std::string KeyOf(int k) { return "data/master/shared-" + std::to_string(k); }

// Write number id: its number first, then padding whose length changes with
// the number, so that a torn or mixed-up read cannot pass for a whole write.
std::string Content(int id) {
  std::string s = std::to_string(id) + "|";
  s.append(static_cast<size_t>(id % 37) * 4099 + 100000, static_cast<char>('a' + id % 26));
  return s;
}

int IdOf(const std::string& content) {
  int id = -1;
  std::from_chars(content.data(), content.data() + content.size(), id);
  return id;
}

// Eight threads write and read the same few keys. Every write has a start
// and an end mark on one global sequence. A read that a thread makes after
// its own write returned may see that write or any write that had not ended
// before it started; seeing an older one means a write was lost. At the end
// each key must hold a write that no later-started write replaced.
void Hammer(ObjectStore& store) {
  std::atomic<uint64_t> sequence{1};
  std::atomic<int> next_id{0};
  std::vector<std::atomic<uint64_t>> start(kWrites), end(kWrites);
  std::vector<std::atomic<int>> key_of(kWrites);
  for (auto& k : key_of) k = -1;
  std::atomic<int> failures{0};
  std::vector<std::string> messages(kThreads);

  auto check_read = [&](int self, const Result<Object>& got, int key, uint64_t after,
                        std::string& msg) {
    if (!got || !got->Info) {
      msg = "read failed: " + (got ? std::string("no record") : got.error().text());
      return false;
    }
    const int seen = IdOf(got->Content);
    if (seen < 0 || seen >= kWrites || got->Content != Content(seen)) {
      msg = "torn content";
      return false;
    }
    if (got->Info->ETag != sha256sum(got->Content) ||
        got->Info->Size != static_cast<int64_t>(got->Content.size())) {
      msg = "record does not match content";
      return false;
    }
    const uint64_t seen_end = end[seen].load();
    if (key_of[seen] != key || (seen != self && seen_end != 0 && seen_end < after)) {
      msg = "write " + std::to_string(self) + " lost to older write " + std::to_string(seen);
      return false;
    }
    return true;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int key = (t + r) % kKeys;
        const int id = next_id++;
        key_of[id] = key;
        start[id] = sequence++;
        auto put = store.PutObject(KeyOf(key), Content(id), kTime + std::chrono::seconds(id));
        end[id] = sequence++;
        if (!put) {
          ++failures;
          messages[t] = "put failed: " + put.error().text();
          return;
        }
        if (!check_read(id, store.GetObject(KeyOf(key)), key, start[id].load(), messages[t])) {
          ++failures;
          return;
        }
        // Reads of another key and listings run alongside the writes.
        auto other = store.GetObjectInfo(KeyOf((key + 1) % kKeys));
        if (!other && !IsNotExist(other.error())) {
          ++failures;
          messages[t] = "info failed: " + other.error().text();
          return;
        }
        auto list = store.ListObjects("data/master/");
        if (!list || list->size() > kKeys) {
          ++failures;
          messages[t] = "list failed";
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& m : messages) EXPECT_EQ(m, "");
  ASSERT_EQ(failures, 0);

  for (int k = 0; k < kKeys; ++k) {
    auto got = store.GetObject(KeyOf(k));
    ASSERT_TRUE(got.has_value());
    const int final_id = IdOf(got->Content);
    ASSERT_GE(final_id, 0);
    for (int id = 0; id < kWrites; ++id) {
      if (key_of[id] == k && id != final_id) {
        EXPECT_FALSE(start[id] > end[final_id])
            << "key " << k << " holds write " << final_id << " though write " << id
            << " started after it ended";
      }
    }
  }
}

TEST(Concurrency, InMemStoreLosesNoWrite) {
  InMemStore store;
  Hammer(store);
}

TEST(Concurrency, FSLocalStoreLosesNoWrite) {
  TempDir dir;
  FSLocalStore store(dir.path());
  Hammer(store);
}

}  // namespace
}  // namespace nuvra::object_store
