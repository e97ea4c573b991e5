#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// The fail-over store: one logical store reached through several endpoints.
// Each operation asks the stores in order until one gives a definitive
// answer: a success, a refusal (IsPermission), or, for reads and deletes,
// not-exist. Any other failure moves on to the next store; when none is
// left the last store's answer comes back. With stickWithLastSuccessful the
// store that answered moves to the front for later calls.
class MultiStore : public ObjectStore {
 public:
  MultiStore(std::vector<std::shared_ptr<ObjectStore>> stores, bool stickWithLastSuccessful);

  // Closes every store, whatever the earlier ones returned, and joins the
  // failures.
  [[nodiscard]] Status Close() override;
  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  [[nodiscard]] Result<Object> GetObject(const std::string& key) override;
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override;
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override;
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override;
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override;

 private:
  template <class R, class Call>
  R walk(bool notExistIsDefinitive, Call call);
  void moveToFront(const std::shared_ptr<ObjectStore>& store);

  const bool stickWithLastSuccessful_;
  // The order of stores_ changes only with stickWithLastSuccessful_; the
  // set of stores never does.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<ObjectStore>> stores_;  // guarded by lock_
};

std::unique_ptr<MultiStore> NewMultiStore(std::vector<std::shared_ptr<ObjectStore>> stores,
                                          bool stickWithLastSuccessful);

// The error of every operation of a MultiStore without stores.
const Error& ErrNoStores();

// Forwards every operation to Store unchanged; stores that watch or alter a
// few operations derive from it.
class FilterObjectStore : public ObjectStore {
 public:
  FilterObjectStore() = default;
  explicit FilterObjectStore(std::shared_ptr<ObjectStore> store) : Store(std::move(store)) {}

  std::shared_ptr<ObjectStore> Store;

  [[nodiscard]] Status Close() override { return Store->Close(); }
  [[nodiscard]] Status DeleteObject(const std::string& key) override {
    return Store->DeleteObject(key);
  }
  [[nodiscard]] Result<Object> GetObject(const std::string& key) override {
    return Store->GetObject(key);
  }
  [[nodiscard]] Result<Object> GetObjectIfModified(const std::string& key,
                                                   const std::string& etag) override {
    return Store->GetObjectIfModified(key, etag);
  }
  [[nodiscard]] Result<ObjectInfo> GetObjectInfo(const std::string& key) override {
    return Store->GetObjectInfo(key);
  }
  [[nodiscard]] Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override {
    return Store->ListObjects(prefix);
  }
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 Time modTime) override {
    return Store->PutObject(key, std::move(content), modTime);
  }
};

}  // namespace nuvra::object_store
