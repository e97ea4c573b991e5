/*
 * Serves whole files from memory, keyed by path. getFile first asks lookup for a current entry and
 * otherwise hands over to reloadFile, which either joins a load already running or calls readFile
 * itself and publishes the outcome. One reader-writer lock covers the maps and the generation
 * counter, and it is not held during file access. deleteFile has to follow a change to the file,
 * so that loads begun earlier are not kept.
 */
#include "common/pkg/object-store/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "base/format.h"
#include "platform/fs/fs.h"

namespace nuvra::object_store {

namespace {

// Both the stored and the fresh time pass through this conversion, so rounding to the resolution
// of Time cannot make them differ.
Time ModTimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileCache::FileCache(const Clock* clock) : clock_(clock != nullptr ? *clock : SystemClock()) {}

FileCache::Lookup FileCache::lookup(const std::string& path) {
  Lookup out;
  {
    std::shared_lock guard(lock_);
    if (auto it = files_.find(path); it != files_.end()) out.entry = it->second;
  }
  out.now = clock_.MonotonicNow();
  if (!out.entry || out.entry->cacheTimeoutDeadline < out.now) {
    out.entry.reset();
    return out;
  }
  // A matching status does not extend this deadline: from 500 ms after the load, each lookup calls
  // stat again until the entry expires.
  if (out.entry->fileStatTimeoutDeadline > out.now) return out;
  if (::stat(path.c_str(), &out.status) == 0) {
    out.statusRead = true;
    if (!S_ISDIR(out.status.st_mode) &&
        static_cast<size_t>(out.status.st_size) == out.entry->content.size() &&
        ModTimeOf(out.status) == out.entry->modTime) {
      return out;
    }
  }
  out.entry.reset();
  return out;
}

Result<std::shared_ptr<const FileCache::CachedFile>> FileCache::getFile(const std::string& path) {
  Lookup found = lookup(path);
  if (found.entry) return found.entry;
  // After a failed stat no status is passed on, so readFile repeats the call and reports its
  // error.
  return reloadFile(path, found.statusRead ? &found.status : nullptr, found.now);
}

bool FileCache::holdsCurrent(const std::string& path) { return lookup(path).entry != nullptr; }

Result<std::shared_ptr<const FileCache::CachedFile>> FileCache::reloadFile(
    const std::string& path, const struct stat* status, std::chrono::steady_clock::time_point now) {
  uint64_t generation;
  std::shared_ptr<Load> load;
  bool joined = false;
  {
    std::unique_lock guard(lock_);
    files_.erase(path);
    generation = generation_;
    // A load that began before a write or removal may bring the old
    // content; only one of the same generation is joined.
    if (auto it = loads_.find(path); it != loads_.end() && it->second.generation == generation) {
      load = it->second.load;
      joined = true;
    } else {
      load = std::make_shared<Load>();
      // This may replace a load of an older generation; its waiters still hold their own pointer
      // to it.
      loads_[path] = PendingLoad{generation, load};
    }
  }
  if (joined) {
    std::unique_lock wait(load->mu);
    load->done.wait(wait, [&] { return load->result.has_value(); });
    return *load->result;
  }
  Result<std::shared_ptr<const CachedFile>> result = std::unexpected(Error("file cache: no load"));
  try {
    result = readFile(path, status, now);
  } catch (const std::exception& e) {
    // Those waiting for this load must hear of its end whatever it was.
    result = std::unexpected(Error(Sprintf("read %s: %s", path, e.what())));
  }
  {
    std::unique_lock guard(lock_);
    // If a load begins at generation 4 and deleteFile raises it to 5, callers still get the result
    // but it is not cached.
    if (result && generation == generation_) files_[path] = *result;
    // The pointer comparison keeps an older load from removing the newer one that took its place.
    if (auto it = loads_.find(path); it != loads_.end() && it->second.load == load) {
      loads_.erase(it);
    }
  }
  {
    std::lock_guard done(load->mu);
    load->result = result;
  }
  load->done.notify_all();
  return result;
}

Result<std::shared_ptr<const FileCache::CachedFile>> FileCache::readFile(
    const std::string& path, const struct stat* status, std::chrono::steady_clock::time_point now) {
  struct stat st;
  if (status != nullptr) {
    st = *status;
  } else if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(Error::Errno(errno, "stat", path));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(ErrNotExist());
  auto content = fs::Os().ReadFile(path);
  if (!content) return std::unexpected(content.error());
  auto entry = std::make_shared<CachedFile>();
  // Both deadlines count from the time taken in lookup, before the read, so a slow load shortens
  // the entry's life.
  entry->cacheTimeoutDeadline = now + kCacheTimeout;
  entry->fileStatTimeoutDeadline = now + kFileStatTimeout;
  entry->modTime = ModTimeOf(st);
  // The hash must come first, as the next line moves the content away.
  entry->sha256hash = sha256sum(*content);
  entry->content = std::move(*content);
  return std::shared_ptr<const CachedFile>(std::move(entry));
}

void FileCache::deleteFile(const std::string& path) {
  std::unique_lock guard(lock_);
  files_.erase(path);
  // Raised under the same lock as the erase: a running load either stored its entry before and
  // loses it here, or sees the new number and stores nothing.
  ++generation_;
}

FileCache& ProcessFileCache() {
  static FileCache cache;
  return cache;
}

}  // namespace nuvra::object_store
