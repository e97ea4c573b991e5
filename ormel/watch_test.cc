#include "ormel/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ormel/ormel.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::ormel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the change function saw, one entry per call. The waits only guard
// against a hang; no result depends on how long anything took.
class Recorder {
 public:
  void Record(int64_t value, const FileEvent& ev) {
    std::lock_guard lock(mu_);
    values_.push_back(value);
    events_.push_back(ev);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return values_.size() >= n; });
  }
  std::vector<int64_t> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<FileEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> values_;    // guarded by mu_
  std::vector<FileEvent> events_;  // guarded by mu_
};

bool WaitUntilStopped(const Ormel& o) {
  for (int i = 0; i < 3000 && o.WatchingConfig(); ++i) std::this_thread::sleep_for(10ms);
  return !o.WatchingConfig();
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }

  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }

  // An instance reading path, watched, recording "a" at every change.
  std::unique_ptr<Ormel> Watched(const std::string& path, Recorder& rec) {
    auto o = New();
    o->SetConfigFile(path);
    EXPECT_TRUE(o->ReadInConfig().has_value());
    Ormel* raw = o.get();
    o->OnConfigChange([raw, &rec](const FileEvent& ev) { rec.Record(raw->GetInt("a"), ev); });
    o->WatchConfig();
    EXPECT_TRUE(o->WatchingConfig());
    return o;
  }

  testutil::TempDir tmp_{"ormel_watch"};
  std::string root_;
};

TEST_F(Watch, EachChangeCallsOnceAndRemovalEndsTheWatch) {
  const std::string path = root_ + "/config.yaml";
  Put(path, "a: 1\n");
  Recorder rec;
  auto o = Watched(path, rec);

  Put(path, "a: 2\n");
  ASSERT_TRUE(rec.WaitFor(1));
  // Another file of the directory changes nothing.
  Put(root_ + "/other.yaml", "a: 100\n");
  Put(path, "a: 3\n");
  ASSERT_TRUE(rec.WaitFor(2));
  // A file written aside and moved into place counts once.
  Put(path + ".tmp", "a: 4\n");
  fs::rename(path + ".tmp", path);
  ASSERT_TRUE(rec.WaitFor(3));

  fs::remove(path);
  ASSERT_TRUE(WaitUntilStopped(*o));
  // Every event before the removal was handled by then: exactly one call per
  // change, each seeing the content it was called for.
  EXPECT_EQ(rec.Values(), (std::vector<int64_t>{2, 3, 4}));
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Name, path);
  EXPECT_TRUE(events[0].Has(FileEvent::kWrite));
  EXPECT_TRUE(events[2].Has(FileEvent::kCreate));
  EXPECT_EQ(events[0].String(), "\"" + path + "\": WRITE");
  EXPECT_TRUE(o->StopWatchConfig());
}

TEST_F(Watch, SwitchedLinkIsReread) {
  // The layout of mounted configuration volumes: config.yaml points through
  // a "..data" link that is switched to a new directory in one rename.
  fs::create_directories(root_ + "/v1");
  fs::create_directories(root_ + "/v2");
  Put(root_ + "/v1/config.yaml", "a: 1\n");
  Put(root_ + "/v2/config.yaml", "a: 2\n");
  fs::create_directory_symlink("v1", root_ + "/..data");
  fs::create_symlink("..data/config.yaml", root_ + "/config.yaml");
  Recorder rec;
  auto o = Watched(root_ + "/config.yaml", rec);
  EXPECT_EQ(o->GetInt("a"), 1);

  fs::create_directory_symlink("v2", root_ + "/..data_tmp");
  fs::rename(root_ + "/..data_tmp", root_ + "/..data");
  ASSERT_TRUE(rec.WaitFor(1));
  fs::remove(root_ + "/config.yaml");
  ASSERT_TRUE(WaitUntilStopped(*o));
  EXPECT_EQ(rec.Values(), (std::vector<int64_t>{2}));
}

TEST_F(Watch, StopEndsTheTask) {
  const std::string path = root_ + "/config.yaml";
  Put(path, "a: 1\n");
  Recorder rec;
  auto o = Watched(path, rec);
  EXPECT_TRUE(o->StopWatchConfig());
  EXPECT_FALSE(o->WatchingConfig());
  EXPECT_FALSE(o->StopWatchConfig());
  // Watching again works; a second WatchConfig replaces the watch rather
  // than adding one.
  o->WatchConfig();
  o->WatchConfig();
  EXPECT_TRUE(o->WatchingConfig());
  Put(path, "a: 5\n");
  ASSERT_TRUE(rec.WaitFor(1));
  Put(path, "a: 6\n");
  ASSERT_TRUE(rec.WaitFor(2));
  fs::remove(path);
  ASSERT_TRUE(WaitUntilStopped(*o));
  EXPECT_EQ(rec.Values(), (std::vector<int64_t>{5, 6}));
}

TEST_F(Watch, TheInstanceEndStopsTheTask) {
  const std::string path = root_ + "/config.yaml";
  Put(path, "a: 1\n");
  Recorder rec;
  auto o = Watched(path, rec);
  Put(path, "a: 2\n");
  ASSERT_TRUE(rec.WaitFor(1));
  o.reset();  // joins the task; a leak or a late call would show under the sanitizers
  Put(path, "a: 3\n");
  EXPECT_EQ(rec.Values(), (std::vector<int64_t>{2}));
}

TEST_F(Watch, BadContentKeepsTheLastGoodLayer) {
  const std::string path = root_ + "/config.yaml";
  Put(path, "a: 1\n");
  Recorder rec;
  testing::internal::CaptureStderr();
  auto o = Watched(path, rec);
  Put(path, "a: [unclosed\n");
  ASSERT_TRUE(rec.WaitFor(1));
  o->StopWatchConfig();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.Values(), (std::vector<int64_t>{1}));
  EXPECT_NE(err.find(" error reading config file: While parsing config: "), std::string::npos)
      << err;
}

TEST_F(Watch, NoFileNoWatch) {
  auto o = New();
  o->AddConfigPath(root_);
  testing::internal::CaptureStderr();
  o->WatchConfig();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(o->WatchingConfig());
  EXPECT_NE(err.find(" error: Config File \"config\" Not Found in \"[" + root_ + "]\"\n"),
            std::string::npos)
      << err;
}

TEST_F(Watch, CopiesDoNotTakeTheWatch) {
  const std::string path = root_ + "/config.yaml";
  Put(path, "a: 1\n");
  Recorder rec;
  auto o = Watched(path, rec);
  Ormel copy = *o;
  EXPECT_FALSE(copy.WatchingConfig());
  EXPECT_EQ(copy.GetInt("a"), 1);
  Ormel moved = std::move(copy);
  EXPECT_FALSE(moved.WatchingConfig());
  EXPECT_TRUE(o->WatchingConfig());
}

}  // namespace
}  // namespace nuvra::ormel
