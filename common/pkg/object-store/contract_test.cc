/*
 * Runs one shared contract suite against six store set-ups: memory, a directory, a directory that
 * does not exist yet, two multi-stores and a filter. Each factory builds a fresh store, and the
 * suite sees it only as an ObjectStore. Both multi-stores list a refusing endpoint first, so a
 * case passes only if the second store's answer comes through.
 */
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "common/pkg/object-store/multi_store.h"
#include "testing/object-store-contract/object_store_contract.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::object_store {
namespace {

using contract::ContractCaseName;
using contract::ObjectStoreContractTest;
using contract::StoreFactory;
using testutil::TempDir;

// A directory store that owns its temporary base directory.
std::shared_ptr<ObjectStore> NewDirStore() {
  // The directory is declared before the store because members are built in order: the store needs
  // its path, and the directory must outlive the store.
  struct Owned {
    TempDir dir;
    FSLocalStore store{dir.path()};
  };
  auto owned = std::make_shared<Owned>();
  // The returned pointer addresses the store but shares ownership of the whole Owned, so the
  // directory lasts as long as the last reference.
  return std::shared_ptr<ObjectStore>(owned, &owned->store);
}

// An endpoint that is never reachable. Like every concrete store it checks
// the key before it tries to connect.
class DownStore : public NoopCloser {
 public:
  // Deletes and puts check the key as an object key; reads and lists use the relative-path check.
  Status DeleteObject(const std::string& key) override { return Down(isValidObjectKey(key)); }
  Result<Object> GetObjectIfModified(const std::string& key, const std::string&) override {
    return std::unexpected(Down(isValidRelPath(key)).error());
  }
  Result<ObjectInfo> GetObjectInfo(const std::string& key) override {
    return std::unexpected(Down(isValidRelPath(key)).error());
  }
  Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override {
    return std::unexpected(Down(isValidRelPath(prefix)).error());
  }
  Status PutObject(const std::string& key, std::string, Time) override {
    return Down(isValidObjectKey(key));
  }

 private:
  // This never returns success, so callers may take error() without testing first. A bad key
  // yields its own error, not the refusal.
  static Status Down(Status keyCheck) {
    if (!keyCheck) return keyCheck;
    return std::unexpected(Error("dial tcp 127.0.0.1:1: connect: connection refused"));
  }
};

INSTANTIATE_TEST_SUITE_P(
    Stores, ObjectStoreContractTest,
    ::testing::Values(
        StoreFactory{"InMemStore", [] { return std::make_shared<InMemStore>(); }},
        StoreFactory{"FSLocalStore", NewDirStore},
        StoreFactory{"FSLocalStoreInMissingDir",
                     [] {
                       struct Owned {
                         TempDir dir;
                         FSLocalStore store{dir.path() + "/not/yet/made"};
                       };
                       auto owned = std::make_shared<Owned>();
                       return std::shared_ptr<ObjectStore>(owned, &owned->store);
                     }},
        StoreFactory{"MultiStoreAfterDownEndpoint",
                     [] {
                       return std::shared_ptr<ObjectStore>(
                           NewMultiStore({std::make_shared<DownStore>(), NewDirStore()}, false));
                     }},
        StoreFactory{"StickyMultiStore",
                     [] {
                       return std::shared_ptr<ObjectStore>(NewMultiStore(
                           {std::make_shared<DownStore>(), std::make_shared<InMemStore>()}, true));
                     }},
        StoreFactory{
            "FilterObjectStore",
            [] { return std::make_shared<FilterObjectStore>(std::make_shared<InMemStore>()); }}),
    ContractCaseName);

}  // namespace
}  // namespace nuvra::object_store
