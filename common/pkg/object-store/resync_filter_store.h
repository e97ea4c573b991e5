#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "common/pkg/object-store/distributed_controller.h"
#include "common/pkg/object-store/resync.h"

namespace nuvra::object_store {

// The store a master serves when there are several masters: it answers
// from the local store, notes every key written or deleted through it, and
// runs the replication passes on a worker thread of its own: a full pass at
// start and at every FullResyncInterval, a partial pass over the noted keys
// whenever some wait. Store calls never wait for a pass.
//
// The worker and the ticker end after StopResyncProcess; the destructor
// stops the process and joins both, so nothing of it outlives its owner
// (a pass that is running is finished first).
class ResyncFilterObjectStore : public ResyncingStore {
 public:
  // The controller is made from settings; clock gives the times of deletes
  // and of passes.
  explicit ResyncFilterObjectStore(ResyncSettings settings, const Clock* clock = &SystemClock());
  ~ResyncFilterObjectStore() override;
  ResyncFilterObjectStore(const ResyncFilterObjectStore&) = delete;
  ResyncFilterObjectStore& operator=(const ResyncFilterObjectStore&) = delete;

  // The local store that is served and replicated.
  const std::shared_ptr<ObjectStore> Store;
  // Filled before the start and not changed afterwards.
  DistributedController Controller;
  // 0 means 60 s; a negative interval means no periodic full pass.
  const Duration FullResyncInterval;

  [[nodiscard]] Status Close() override { return Store->Close(); }
  [[nodiscard]] Status DeleteObject(const std::string& key) override;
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
                                 Time modTime) override;
  [[nodiscard]] Result<SharedObject> GetSharedObject(const std::string& key) override {
    return Store->GetSharedObject(key);
  }
  bool ReadsQuickly(const std::string& key) override { return Store->ReadsQuickly(key); }

  // The first call starts the process (with more than one peer store: the
  // ticker, unless the interval is negative, and the worker, which begins
  // with a full pass); later calls do nothing.
  void StartResyncProcess() override;
  // Asks the worker and the ticker to end; recorded keys stay unprocessed.
  // Does nothing before the start; a stopped process never starts again.
  void StopResyncProcess() override;
  ResyncProcessStatus ProcessStatus() const override;
  // True once a full pass ran to its end, or when there is nobody to
  // replicate with.
  bool FullResyncCompleted() const override;

 private:
  class PassView;

  void ticker(Duration period);
  void worker();
  // Whether a write or delete of key waits for the next pass.
  bool pending(const std::string& key) const;
  // Serialises the local store's writes and deletes of one key between the
  // callers and the passes, so that a pass never overwrites or deletes
  // what a caller has just changed and not yet noted.
  std::mutex& keyLock(const std::string& key);

  const Clock* clock_;
  std::array<std::mutex, 64> keyLocks_;
  // Guards every field below; cond_ is bound to it.
  mutable std::mutex lock_;
  std::condition_variable cond_;
  std::optional<UpdatedObjects> updatedObjects_;  // guarded by lock_
  std::optional<DeletedObjects> deletedObjects_;  // guarded by lock_
  bool fullResyncTrigger_ = false;                // guarded by lock_
  bool waiting_ = false;                          // guarded by lock_
  bool started_ = false;                          // guarded by lock_
  bool stopped_ = false;                          // guarded by lock_
  bool fullResyncDone_ = false;                   // guarded by lock_
  ResyncStatus lastResyncStatus_;                 // guarded by lock_
  Time lastResyncTime_{};                         // guarded by lock_
  uint64_t resyncCounter_ = 0;                    // guarded by lock_
  ResyncStatus lastFullResyncStatus_;             // guarded by lock_
  bool lastWasFull_ = false;                      // guarded by lock_
  uint64_t fullResyncCounter_ = 0;                // guarded by lock_
  uint64_t failedFullResyncCounter_ = 0;          // guarded by lock_
  // Started under lock_ by the first StartResyncProcess, joined by the
  // destructor.
  std::thread ticker_;
  std::thread worker_;
};

}  // namespace nuvra::object_store
