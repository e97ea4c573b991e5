#include "common/pkg/object-store/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fs/fs.h"

namespace nuvra::object_store {

namespace {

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
  return reloadFile(path, found.statusRead ? &found.status : nullptr, found.now);
}

bool FileCache::holdsCurrent(const std::string& path) { return lookup(path).entry != nullptr; }

Result<std::shared_ptr<const FileCache::CachedFile>> FileCache::reloadFile(
    const std::string& path, const struct stat* status, std::chrono::steady_clock::time_point now) {
  uint64_t generation;
  {
    std::unique_lock guard(lock_);
    files_.erase(path);
    generation = generation_;
  }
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
  entry->cacheTimeoutDeadline = now + kCacheTimeout;
  entry->fileStatTimeoutDeadline = now + kFileStatTimeout;
  entry->modTime = ModTimeOf(st);
  entry->sha256hash = sha256sum(*content);
  entry->content = std::move(*content);
  std::shared_ptr<const CachedFile> result = std::move(entry);
  std::unique_lock guard(lock_);
  if (generation == generation_) files_[path] = result;
  return result;
}

void FileCache::deleteFile(const std::string& path) {
  std::unique_lock guard(lock_);
  files_.erase(path);
  ++generation_;
}

FileCache& ProcessFileCache() {
  static FileCache cache;
  return cache;
}

}  // namespace nuvra::object_store
