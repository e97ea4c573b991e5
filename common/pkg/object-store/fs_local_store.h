#pragma once

#include <string>

#include "common/pkg/object-store/file_cache.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// The store kept in a local directory: one file per object, its path below
// BaseDir being the key. Writes replace files atomically; reads go through
// the process-wide file cache. Safe for use from many threads.
class FSLocalStore : public NoopCloser {
 public:
  FSLocalStore() = default;
  // cache: the file cache to read through; the process-wide one when null.
  explicit FSLocalStore(std::string baseDir, FileCache* cache = nullptr)
      : BaseDir(std::move(baseDir)), cache_(cache) {}

  std::string BaseDir;

  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override;
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override;
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override;
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override;
  // The content shared with the file cache.
  [[nodiscard]] Result<SharedObject> GetSharedObject(const std::string& key) override;
  // True when the file cache holds the file's current content, or when the
  // key cannot name an object.
  bool ReadsQuickly(const std::string& key) override;

 private:
  std::string pathOf(const std::string& key) const;
  FileCache& cache() const { return cache_ != nullptr ? *cache_ : ProcessFileCache(); }
  // The cached file of a key that may name an object.
  Result<std::shared_ptr<const FileCache::CachedFile>> readObject(const std::string& key);

  FileCache* cache_ = nullptr;
};

}  // namespace nuvra::object_store
