#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// The in-memory store: a default-constructed value is an empty, working
// store, safe for use from many threads. The seeder's emergency store
// derives from it.
class InMemStore : public NoopCloser {
 public:
  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override;
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override;
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override;
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override;
  bool ReadsQuickly(const std::string&) override { return true; }

 private:
  struct InMemObject {
    ObjectInfo meta;
    std::string content;
  };
  std::shared_mutex lock_;
  std::unordered_map<std::string, InMemObject> objects_;  // guarded by lock_
};

}  // namespace nuvra::object_store
