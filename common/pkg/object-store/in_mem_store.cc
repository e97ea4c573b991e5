/*
 * Keeps objects in a hash map behind a reader-writer lock: lookups and listings share the lock,
 * puts and deletes hold it alone. Keys are checked before locking, with isValidObjectKey for
 * writes and the looser isValidRelPath for reads. Results are copied out under the lock, so a
 * caller never holds a reference into the map.
 */
#include "common/pkg/object-store/in_mem_store.h"

#include <mutex>

namespace nuvra::object_store {

Status InMemStore::PutObject(const std::string& key, std::string content, Time modTime) {
  if (auto st = isValidObjectKey(key); !st) return st;
  // The digest is taken before locking so that readers never wait on it.
  std::string digest = sha256sum(content);
  // Braced initialisers run left to right, so size() is read before content is moved away. The
  // digest doubles as the ETag.
  InMemObject obj{ObjectInfo{key, static_cast<int64_t>(content.size()), modTime, digest, digest},
                  std::move(content)};
  std::unique_lock guard(lock_);
  objects_.insert_or_assign(key, std::move(obj));
  return OkStatus();
}

Result<Object> InMemStore::GetObjectIfModified(const std::string& key, const std::string& etag) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  std::shared_lock guard(lock_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(ErrNotExist());
  // An empty etag means an unconditional read. A match is a success carrying no Info and no
  // content.
  if (!etag.empty() && etag == it->second.meta.ETag) return Object{};
  return Object{it->second.meta, it->second.content};
}

Result<ObjectInfo> InMemStore::GetObjectInfo(const std::string& key) {
  if (auto st = isValidRelPath(key); !st) return std::unexpected(st.error());
  std::shared_lock guard(lock_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(ErrNotExist());
  return it->second.meta;
}

Result<std::vector<ObjectInfo>> InMemStore::ListObjects(const std::string& prefix) {
  if (auto st = isValidRelPath(prefix); !st) return std::unexpected(st.error());
  std::vector<ObjectInfo> out;
  std::shared_lock guard(lock_);
  for (const auto& [name, obj] : objects_) {
    // An empty prefix matches every name; the map gives no order.
    if (name.starts_with(prefix)) out.push_back(obj.meta);
  }
  return out;
}

Status InMemStore::DeleteObject(const std::string& key) {
  if (auto st = isValidObjectKey(key); !st) return st;
  std::unique_lock guard(lock_);
  if (objects_.erase(key) == 0) return std::unexpected(ErrNotExist());
  return OkStatus();
}

}  // namespace nuvra::object_store
