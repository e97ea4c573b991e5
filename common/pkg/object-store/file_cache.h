#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// The contents and digests of the files that the directory stores read,
// shared by every FSLocalStore of the process. A loaded entry is used
// without looking at the file for half a second, then while the file keeps
// its size and modification time, and is loaded again after 15 seconds.
class FileCache {
 public:
  struct CachedFile {
    std::chrono::steady_clock::time_point cacheTimeoutDeadline;
    std::chrono::steady_clock::time_point fileStatTimeoutDeadline;
    Time modTime;
    std::string sha256hash;
    std::string content;
  };

  static constexpr std::chrono::milliseconds kCacheTimeout{15000};
  static constexpr std::chrono::milliseconds kFileStatTimeout{500};

  // clock: the clock of the deadlines (its monotonic time; the system's
  // when null); it must outlive the cache.
  explicit FileCache(const Clock* clock = nullptr);

  // The file's entry, loaded when missing or stale. A directory gives the
  // not-exist error; status and read failures come back as the file layer
  // reports them.
  [[nodiscard]] Result<std::shared_ptr<const CachedFile>> getFile(const std::string& path);
  // Whether getFile would answer from its entry now, without reading the
  // file (a look at its status aside).
  bool holdsCurrent(const std::string& path);
  // Forgets the file; called after every write or removal of it.
  void deleteFile(const std::string& path);

 private:
  // The entry when it is current; otherwise none, with the file's status
  // when it was read on the way.
  struct Lookup {
    std::shared_ptr<const CachedFile> entry;
    std::chrono::steady_clock::time_point now;
    bool statusRead = false;
    struct stat status {};
  };
  Lookup lookup(const std::string& path);
  // Loads the file, or waits for a load of it already under way: many
  // readers of a large file that changed read it once, and hold one copy.
  [[nodiscard]] Result<std::shared_ptr<const CachedFile>> reloadFile(
      const std::string& path, const struct stat* status,
      std::chrono::steady_clock::time_point now);
  [[nodiscard]] Result<std::shared_ptr<const CachedFile>> readFile(
      const std::string& path, const struct stat* status,
      std::chrono::steady_clock::time_point now);

  // A load in progress and its outcome, once there.
  struct Load {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<std::shared_ptr<const CachedFile>>> result;  // guarded by mu
  };
  struct PendingLoad {
    uint64_t generation = 0;  // generation_ when the load began
    std::shared_ptr<Load> load;
  };

  const Clock& clock_;
  std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;  // guarded by lock_
  // Counts deleteFile calls. A load that started before a write or removal
  // of any file must not store what it read: it may be the old content, and
  // the writer's deleteFile may already have run.
  uint64_t generation_ = 0;  // guarded by lock_
  std::unordered_map<std::string, PendingLoad> loads_;  // guarded by lock_
};

// The process-wide cache that FSLocalStore uses unless given another.
FileCache& ProcessFileCache();

}  // namespace nuvra::object_store
