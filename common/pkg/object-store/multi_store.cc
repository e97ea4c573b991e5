/*
 * Offers several stores as one by trying them in turn. The object operations go through walk,
 * which copies the store list, calls the stores without holding the lock and stops at the first
 * definitive answer; a flag per operation says whether not-exist counts as one. In sticky mode the
 * answering store is then moved to the front, which affects later walks. Close goes its own way
 * and visits every store.
 */
#include "common/pkg/object-store/multi_store.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/pkg/util/errors.h"

namespace nuvra::object_store {

const Error& ErrNoStores() {
  static const Error err("no stores in a MiltiStore");
  return err;
}

MultiStore::MultiStore(std::vector<std::shared_ptr<ObjectStore>> stores,
                       bool stickWithLastSuccessful)
    : stickWithLastSuccessful_(stickWithLastSuccessful), stores_(std::move(stores)) {}

std::unique_ptr<MultiStore> NewMultiStore(std::vector<std::shared_ptr<ObjectStore>> stores,
                                          bool stickWithLastSuccessful) {
  return std::make_unique<MultiStore>(std::move(stores), stickWithLastSuccessful);
}

// Finds the store by pointer and shifts those before it back by one: with c answering, a, b, c
// becomes c, a, b. A store already in front stays there.
void MultiStore::moveToFront(const std::shared_ptr<ObjectStore>& store) {
  std::unique_lock guard(lock_);
  auto it = std::find(stores_.begin(), stores_.end(), store);
  if (it != stores_.end()) std::rotate(stores_.begin(), it, it + 1);
}

// The walk asks the stores in the order they had when it began: a move to
// the front by another call during the walk changes the next walks, never
// this one, so no store is asked twice and none is skipped.
template <class R, class Call>
R MultiStore::walk(bool notExistIsDefinitive, Call call) {
  std::vector<std::shared_ptr<ObjectStore>> stores;
  {
    // The lock covers just the copy. Held across the calls, it would deadlock with the exclusive
    // lock in moveToFront and make other callers wait on a slow store.
    std::shared_lock guard(lock_);
    stores = stores_;
  }
  std::optional<R> last;
  for (const auto& store : stores) {
    R result = call(*store);
    const bool definitive = result.has_value() || IsPermission(result.error()) ||
                            (notExistIsDefinitive && IsNotExist(result.error()));
    if (definitive) {
      // A refusal or a definitive not-exist also promotes the store, since it did answer.
      if (stickWithLastSuccessful_) moveToFront(store);
      return result;
    }
    last = std::move(result);
  }
  // Empty only when there were no stores to ask.
  if (last) return std::move(*last);
  return std::unexpected(ErrNoStores());
}

Status MultiStore::Close() {
  std::vector<std::shared_ptr<ObjectStore>> stores;
  {
    std::shared_lock guard(lock_);
    stores = stores_;
  }
  std::optional<Error> errs;
  for (const auto& s : stores) errs = util::AppendErrors(errs, s->Close());
  // With no failures collected, errs is still empty and the result is a success.
  return util::ToStatus(errs);
}

Status MultiStore::DeleteObject(const std::string& key) {
  return walk<Status>(true, [&](ObjectStore& s) { return s.DeleteObject(key); });
}

Result<Object> MultiStore::GetObject(const std::string& key) {
  return walk<Result<Object>>(true, [&](ObjectStore& s) { return s.GetObject(key); });
}

Result<Object> MultiStore::GetObjectIfModified(const std::string& key, const std::string& etag) {
  return walk<Result<Object>>(true,
                              [&](ObjectStore& s) { return s.GetObjectIfModified(key, etag); });
}

Result<ObjectInfo> MultiStore::GetObjectInfo(const std::string& key) {
  return walk<Result<ObjectInfo>>(true, [&](ObjectStore& s) { return s.GetObjectInfo(key); });
}

Result<std::vector<ObjectInfo>> MultiStore::ListObjects(const std::string& prefix) {
  // Passing false makes a not-exist from one store send the listing on to the next.
  return walk<Result<std::vector<ObjectInfo>>>(
      false, [&](ObjectStore& s) { return s.ListObjects(prefix); });
}

Status MultiStore::PutObject(const std::string& key, std::string content, Time modTime) {
  // Each store gets its own copy: a failed store may have taken the content.
  return walk<Status>(false, [&](ObjectStore& s) { return s.PutObject(key, content, modTime); });
}

}  // namespace nuvra::object_store
