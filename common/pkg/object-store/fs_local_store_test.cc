#include "common/pkg/object-store/fs_local_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "common/pkg/object-store/atomic_write.h"
#include "common/pkg/object-store/fs_local_store_writer.h"
#include "common/pkg/util/util.h"
#include "testing/testutil/fake_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::object_store {
namespace {

using testutil::TempDir;
using writer::Content;
using writer::Progress;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-15T08:05:09.123456789Z
const Time kTime = Time(std::chrono::seconds(1'797'321'909)) + 123456789ns;

void WriteRaw(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts the writer helper program with args, progress_fd (when given) as
// its progress descriptor. A program of its own rather than a fork: this
// binary runs the cloud store fakes' server threads, and a forked copy of a
// threaded ASan process may hang in the allocator.
pid_t StartWriter(const std::vector<std::string>& args, int progress_fd = -1) {
  std::vector<std::string> words = {FS_LOCAL_STORE_WRITER};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (progress_fd >= 0)
    ::posix_spawn_file_actions_adddup2(&actions, progress_fd, writer::kProgressFd);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::vector<ObjectInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.Name);
  return out;
}

TEST(FSLocalStore, PutMakesPrivateDirectoriesAndFilesWithTheGivenTime) {
  TempDir dir;
  const std::string base = dir.path() + "/store";
  FSLocalStore store(base);
  WriteRaw(base + "/data/master/old.yaml", "x");
  ::chmod((base + "/data/master/old.yaml").c_str(), 0644);

  ASSERT_TRUE(store.PutObject("data/node/deep/node.tgz", "payload", kTime).has_value());
  ASSERT_TRUE(store.PutObject("data/master/old.yaml", "replaced", kTime).has_value());
  EXPECT_EQ(ModeOf(base + "/data/node"), 0700u);
  EXPECT_EQ(ModeOf(base + "/data/node/deep"), 0700u);
  EXPECT_EQ(ModeOf(base + "/data/node/deep/node.tgz"), 0600u);
  EXPECT_EQ(ModeOf(base + "/data/master/old.yaml"), 0600u);
  EXPECT_EQ(ReadRaw(base + "/data/master/old.yaml"), "replaced");

  struct stat st;
  ASSERT_EQ(::stat((base + "/data/node/deep/node.tgz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'797'321'909);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

  auto info = store.GetObjectInfo("data/node/deep/node.tgz");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->ModTime, kTime);
  EXPECT_EQ(info->SHA256hash, sha256sum("payload"));
  EXPECT_EQ(info->ETag, info->SHA256hash);

  // Nothing but the objects is left in the directories.
  auto files = util::ListDir(base);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"data/master/old.yaml", "data/node/deep/node.tgz"}));
}

TEST(FSLocalStore, TemporaryFilesAreNeverObjects) {
  TempDir dir;
  FSLocalStore store(dir.path());
  WriteRaw(dir.path() + "/~tmpmanifest.yaml123", "partial");
  WriteRaw(dir.path() + "/data/master/~tmpmanifest.yaml42", "partial");
  WriteRaw(dir.path() + "/data/master/manifest.yaml", "whole");

  auto list = store.ListObjects("");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(Names(*list), std::vector<std::string>{"data/master/manifest.yaml"});
  for (const std::string key : {"~tmpmanifest.yaml123", "data/master/~tmpmanifest.yaml42"}) {
    SCOPED_TRACE(key);
    auto get = store.GetObject(key);
    ASSERT_FALSE(get.has_value());
    EXPECT_TRUE(IsNotExist(get.error()));
    auto info = store.GetObjectInfo(key);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(IsNotExist(info.error()));
    // A write in progress is not an object to delete.
    auto del = store.DeleteObject(key);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(IsNotExist(del.error()));
    EXPECT_TRUE(fs::exists(dir.path() + "/" + key));
  }
  // Such a key could be written but never read back, so it is refused.
  auto put = store.PutObject("data/~tmpx", "v", kTime);
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().text().starts_with("Path error: "));
  EXPECT_FALSE(fs::exists(dir.path() + "/data/~tmpx"));
}

TEST(FSLocalStore, PathsThatHoldNoFileAnswerNotExist) {
  TempDir dir;
  FSLocalStore store(dir.path());
  ASSERT_TRUE(store.PutObject("data/master/a", "file a", kTime).has_value());
  for (const std::string key : {"data/master", "data", "data/master/a/b"}) {
    SCOPED_TRACE(key);
    auto get = store.GetObject(key);
    ASSERT_FALSE(get.has_value());
    EXPECT_TRUE(IsNotExist(get.error())) << get.error().text();
    auto info = store.GetObjectInfo(key);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(IsNotExist(info.error())) << info.error().text();
    auto del = store.DeleteObject(key);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(IsNotExist(del.error())) << del.error().text();
  }
  EXPECT_EQ(ReadRaw(dir.path() + "/data/master/a"), "file a");
  // A write below a file fails and leaves the file alone.
  auto put = store.PutObject("data/master/a/b", "x", kTime);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(ReadRaw(dir.path() + "/data/master/a"), "file a");

  // Deleting the last object keeps its directory.
  ASSERT_TRUE(store.DeleteObject("data/master/a").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() + "/data/master"));
  auto del = store.DeleteObject("data/master/a");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(IsNotExist(del.error()));
  EXPECT_EQ(del.error().text(),
            "remove " + dir.path() + "/data/master/a: no such file or directory");
}

// A key is a C path to the file layer, which ends it at a NUL byte: such a
// key must fail, never reach the object that its prefix names.
TEST(FSLocalStore, KeysWithNulBytesReachNoOtherObject) {
  TempDir dir;
  FSLocalStore store(dir.path());
  ASSERT_TRUE(store.PutObject("data/a", "original", kTime).has_value());
  const std::string key = std::string("data/a") + '\0' + "x";
  auto get = store.GetObject(key);
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().text(), "Path error: NUL bytes are not allowed in the path");
  EXPECT_FALSE(store.GetObjectInfo(key).has_value());
  EXPECT_FALSE(store.PutObject(key, "replaced", kTime).has_value());
  EXPECT_FALSE(store.DeleteObject(key).has_value());
  EXPECT_EQ(ReadRaw(dir.path() + "/data/a"), "original");
  auto list = store.ListObjects("");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Names(*list), std::vector<std::string>{"data/a"});
}

// A listing walks only the directory its prefix names, and finds what a
// walk of the whole store filtered by the prefix finds.
TEST(FSLocalStore, ListingsByPrefix) {
  TempDir dir;
  FSLocalStore store(dir.path());
  const std::vector<std::string> keys = {
      "data/node/agent-1/node.tgz", "data/node/agent-10/node.tgz",
      "data/node/agent-2/node.tgz", "data/nodes",
      "data/master/manifest.yaml",  "top"};
  for (const auto& k : keys) ASSERT_TRUE(store.PutObject(k, k, kTime).has_value()) << k;
  auto all = store.ListObjects("");
  ASSERT_TRUE(all.has_value());
  for (const std::string prefix :
       {"", "data/", "data/no", "data/node/", "data/node/agent-1", "data/node/agent-1/",
        "data/node/agent-1/node.tgz", "data/node/agent-1/node.tgz/", "missing/", "top/"}) {
    SCOPED_TRACE(prefix);
    auto list = store.ListObjects(prefix);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    std::vector<std::string> want;
    for (const auto& info : *all) {
      if (info.Name.starts_with(prefix)) want.push_back(info.Name);
    }
    auto got = Names(*list);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(Names(*store.ListObjects("data/node/agent-1/")),
            std::vector<std::string>{"data/node/agent-1/node.tgz"});
}

// Temporary files that a crash left behind go at start-up; one that may
// belong to a write still going on, and every other file, stay.
TEST(FSLocalStore, StaleTemporaryFilesAreRemoved) {
  TempDir dir;
  FSLocalStore store(dir.path());
  ASSERT_TRUE(store.PutObject("data/node/kept", "object", kTime).has_value());
  WriteRaw(dir.path() + "/data/node/~tmpkept123", "left by a crash");
  WriteRaw(dir.path() + "/~tmptop9", "left by a crash");
  WriteRaw(dir.path() + "/data/not~tmp", "an object");
  // File times are coarse: the stale ones must lie a moment back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  WriteRaw(dir.path() + "/data/~tmpfresh1", "a write just begun");
  ASSERT_TRUE(removeStaleTempFiles(dir.path()).has_value());
  auto files = util::ListDir(dir.path());
  ASSERT_TRUE(files.has_value());
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files,
            (std::vector<std::string>{"data/node/kept", "data/not~tmp", "data/~tmpfresh1"}));
  EXPECT_TRUE(removeStaleTempFiles(dir.path() + "/missing").has_value());
}

TEST(FSLocalStore, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  FSLocalStore store(dir.path());
  WriteRaw(dir.path() + "/d/x", "inside");
  auto put = store.PutObject("d", "content", kTime);
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().text().starts_with("rename " + dir.path() + "/~tmpd"))
      << put.error().text();
  auto files = util::ListDir(dir.path());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, std::vector<std::string>{"d/x"});
}

// A write that fails half-way (here: the file size limit) keeps the old object.
TEST(FSLocalStore, WriteFailingHalfWayKeepsThePreviousObject) {
  TempDir dir;
  FSLocalStore store(dir.path());
  ASSERT_TRUE(store.PutObject("data/node/node.tgz", "old content", kTime).has_value());
  const pid_t pid = StartWriter({"limited", dir.path(), "data/node/node.tgz", "1048576"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto got = store.GetObject("data/node/node.tgz");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Content, "old content");
  auto files = util::ListDir(dir.path());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, std::vector<std::string>{"data/node/node.tgz"});
}

TEST(FileCache, SeesOutsideChangesByStatusAfterHalfASecondAndAllAfterFifteen) {
  TempDir dir;
  testutil::FakeClock clock;
  FileCache cache(&clock);
  FSLocalStore store(dir.path(), &cache);
  const std::string path = dir.path() + "/k";
  ASSERT_TRUE(store.PutObject("k", "aaaa", kTime).has_value());
  auto read = [&] {
    auto got = store.GetObject("k");
    EXPECT_TRUE(got.has_value());
    return got ? got->Content : std::string();
  };
  EXPECT_EQ(read(), "aaaa");  // loaded at the start

  WriteRaw(path, "bbbbbb");  // new size
  clock.Advance(400ms);
  EXPECT_EQ(read(), "aaaa");
  clock.Advance(200ms);
  EXPECT_EQ(read(), "bbbbbb");  // loaded again, 600 ms after the start

  // Same size and the same modification time: only the full reload sees it.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  WriteRaw(path, "cccccc");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  clock.Advance(600ms);
  EXPECT_EQ(read(), "bbbbbb");
  clock.Advance(14s);
  EXPECT_EQ(read(), "bbbbbb");
  clock.Advance(500ms);
  EXPECT_EQ(read(), "cccccc");  // more than 15 s after the last load

  // Writes and deletes through the store are seen at once.
  ASSERT_TRUE(store.PutObject("k", "dddd", kTime).has_value());
  EXPECT_EQ(read(), "dddd");
  ASSERT_TRUE(store.DeleteObject("k").has_value());
  auto gone = store.GetObject("k");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST(FileCache, RemovedFileIsSeenAfterHalfASecond) {
  TempDir dir;
  testutil::FakeClock clock;
  FileCache cache(&clock);
  FSLocalStore store(dir.path(), &cache);
  ASSERT_TRUE(store.PutObject("k", "v", kTime).has_value());
  ASSERT_TRUE(store.GetObject("k").has_value());
  ASSERT_EQ(::unlink((dir.path() + "/k").c_str()), 0);
  EXPECT_TRUE(store.GetObject("k").has_value());
  clock.Advance(501ms);
  auto gone = store.GetObject("k");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_EQ(gone.error().text(), "stat " + dir.path() + "/k: no such file or directory");
}

// A server answers a read on its connection threads only while the cache
// holds the file's current content; shared reads hand out that content
// itself, which stays whole for whoever holds it after the file changed.
TEST(FileCache, SharedReadsAndWhetherAReadIsQuick) {
  TempDir dir;
  testutil::FakeClock clock;
  FileCache cache(&clock);
  FSLocalStore store(dir.path(), &cache);
  const std::string path = dir.path() + "/k";
  ASSERT_TRUE(store.PutObject("k", "aaaa", kTime).has_value());
  EXPECT_FALSE(store.ReadsQuickly("k")) << "not read yet";
  auto first = store.GetSharedObject("k");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->Content, "aaaa");
  EXPECT_EQ(first->Info.Size, 4);
  EXPECT_EQ(first->Info.SHA256hash, sha256sum("aaaa"));
  EXPECT_TRUE(store.ReadsQuickly("k"));
  auto second = store.GetSharedObject("k");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->Content.get(), second->Content.get()) << "one copy for both readers";

  WriteRaw(path, "bbbbbb");
  clock.Advance(600ms);
  EXPECT_FALSE(store.ReadsQuickly("k")) << "the file changed: a read would load it";
  auto third = store.GetSharedObject("k");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third->Content, "bbbbbb");
  EXPECT_EQ(*first->Content, "aaaa") << "an earlier reader keeps what it was given";
  clock.Advance(15500ms);
  EXPECT_FALSE(store.ReadsQuickly("k")) << "past the full reload";

  ASSERT_TRUE(store.PutObject("k", "cc", kTime).has_value());
  EXPECT_FALSE(store.ReadsQuickly("k")) << "a write drops the entry";
  // Keys that cannot name an object are refused without a look at a file.
  for (const char* key : {"", "d/", "~tmp-k", "/abs"}) EXPECT_TRUE(store.ReadsQuickly(key)) << key;
  EXPECT_FALSE(store.ReadsQuickly("missing"));
  auto missing = store.GetSharedObject("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Readers that come together for a large file the cache does not hold read
// it once between them, and share that one copy.
TEST(FileCache, ConcurrentReadersShareOneLoad) {
  TempDir dir;
  FileCache cache;
  FSLocalStore store(dir.path(), &cache);
  ASSERT_TRUE(store.PutObject("big", std::string(16 << 20, 'b'), kTime).has_value());
  std::vector<std::future<Result<SharedObject>>> readers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      ++ready;
      while (ready < 8) {
      }
      return store.GetSharedObject("big");
    }));
  }
  std::set<const std::string*> copies;
  for (auto& r : readers) {
    auto got = r.get();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Content->size(), size_t{16} << 20);
    copies.insert(got->Content.get());
  }
  EXPECT_EQ(copies.size(), 1u);
}

// A writer process killed in the middle of its writes leaves every key at
// the last content it finished writing or at the one it was writing.
TEST(FSLocalStore, KilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  const std::vector<std::string> keys = {"data/master/master-a.tgz", "data/node/node.tgz", "big"};
  std::vector<int> done(keys.size(), 0), started(keys.size(), 0);
  {
    FSLocalStore store(dir.path());
    for (size_t k = 0; k < keys.size(); ++k) {
      ASSERT_TRUE(store.PutObject(keys[k], Content(keys[k], 0), kTime).has_value());
    }
  }
  std::mt19937 rng(20261215);
  int next_version = 1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> args = {"loop", dir.path(), std::to_string(next_version)};
    args.insert(args.end(), keys.begin(), keys.end());
    const pid_t pid = StartWriter(args, fds[1]);
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    const int kill_after = std::uniform_int_distribution<int>(1, 8)(rng);
    const int pause_us = std::uniform_int_distribution<int>(0, 3000)(rng);
    int begins = 0;
    bool killed = false;
    Progress p;
    while (::read(fds[0], &p, sizeof p) == static_cast<ssize_t>(sizeof p)) {
      if (p.kind == 'B') {
        started[p.key] = p.version;
        ++begins;
      } else {
        done[p.key] = p.version;
      }
      next_version = std::max(next_version, p.version + 1);
      if (!killed && begins == kill_after) {
        ::usleep(static_cast<useconds_t>(pause_us));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // A cache of its own, so that nothing read in an earlier round is used.
    FileCache cache;
    FSLocalStore store(dir.path(), &cache);
    for (size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE(keys[k]);
      auto got = store.GetObject(keys[k]);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      const bool is_old = got->Content == Content(keys[k], done[k]);
      const bool is_new = started[k] > done[k] && got->Content == Content(keys[k], started[k]);
      EXPECT_TRUE(is_old || is_new) << "done " << done[k] << " started " << started[k] << ", found "
                                    << got->Content.substr(0, 40);
      EXPECT_EQ(got->Info->SHA256hash, sha256sum(got->Content));
      // A writer killed after its rename but before its report did finish
      // that version: the next round's writer starts past it, so only what
      // is there now counts as done.
      if (is_new) done[k] = started[k];
      started[k] = done[k];
    }
    auto list = store.ListObjects("");
    ASSERT_TRUE(list.has_value()) << list.error().text();
    auto names = Names(*list);
    std::sort(names.begin(), names.end());
    auto want = keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace nuvra::object_store
