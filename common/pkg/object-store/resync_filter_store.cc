#include "common/pkg/object-store/resync_filter_store.h"

#include <chrono>
#include <functional>

#include "common/pkg/util/errors.h"

namespace nuvra::object_store {

// The local store as the passes see it. A pass decides on what it read
// earlier; a key that a caller wrote or deleted since then is left to the
// next pass, which knows of the change, instead of being overwritten with
// a peer's older copy or brought back after its delete.
class ResyncFilterObjectStore::PassView : public ObjectStore {
 public:
  explicit PassView(ResyncFilterObjectStore& owner) : owner_(owner) {}

  Status Close() override { return {}; }
  Status DeleteObject(const std::string& key) override {
    std::lock_guard guard(owner_.keyLock(key));
    if (owner_.pending(key)) return {};
    return owner_.Store->DeleteObject(key);
  }
  Result<Object> GetObject(const std::string& key) override { return owner_.Store->GetObject(key); }
  Result<Object> GetObjectIfModified(const std::string& key, const std::string& etag) override {
    return owner_.Store->GetObjectIfModified(key, etag);
  }
  Result<ObjectInfo> GetObjectInfo(const std::string& key) override {
    return owner_.Store->GetObjectInfo(key);
  }
  Result<std::vector<ObjectInfo>> ListObjects(const std::string& prefix) override {
    return owner_.Store->ListObjects(prefix);
  }
  Status PutObject(const std::string& key, std::string content, Time modTime) override {
    std::lock_guard guard(owner_.keyLock(key));
    if (owner_.pending(key)) return {};
    return owner_.Store->PutObject(key, std::move(content), modTime);
  }

 private:
  ResyncFilterObjectStore& owner_;
};

ResyncFilterObjectStore::ResyncFilterObjectStore(ResyncSettings settings, const Clock* clock)
    : Store(std::move(settings.Store)),
      Controller{settings.CurrentMasterOrdinal, std::move(settings.PeerStores),
                 std::move(settings.DiscoveryStores)},
      FullResyncInterval(settings.FullResyncInterval),
      clock_(clock) {
  const auto own = static_cast<size_t>(Controller.CurrentMasterOrdinal);
  if (own < Controller.PeerStores.size() && Controller.PeerStores[own] == Store) {
    Controller.PeerStores[own] = std::make_shared<PassView>(*this);
  }
}

bool Failed(const ResyncStatus& status) {
  if (status.Err || status.DiscoveryStoreErrors) return true;
  for (const auto& e : status.PeerSyncErrors) {
    if (e) return true;
  }
  return false;
}

namespace {

// One status for the partial and the full pass that ran as one: the first
// early end, and every master's errors of both.
void mergeInto(ResyncStatus& full, ResyncStatus partial) {
  if (partial.Err) full.Err = partial.Err;
  for (size_t i = 0; i < partial.PeerSyncErrors.size() && i < full.PeerSyncErrors.size(); ++i) {
    full.PeerSyncErrors[i] = util::AppendErrors(partial.PeerSyncErrors[i], full.PeerSyncErrors[i]);
  }
  full.DiscoveryStoreErrors =
      util::AppendErrors(partial.DiscoveryStoreErrors, full.DiscoveryStoreErrors);
}

}  // namespace

std::mutex& ResyncFilterObjectStore::keyLock(const std::string& key) {
  return keyLocks_[std::hash<std::string>{}(key) % keyLocks_.size()];
}

bool ResyncFilterObjectStore::pending(const std::string& key) const {
  std::lock_guard guard(lock_);
  return (updatedObjects_ && updatedObjects_->contains(key)) ||
         (deletedObjects_ && deletedObjects_->contains(key));
}

ResyncFilterObjectStore::~ResyncFilterObjectStore() {
  StopResyncProcess();
  if (ticker_.joinable()) ticker_.join();
  if (worker_.joinable()) worker_.join();
}

Status ResyncFilterObjectStore::PutObject(const std::string& key, std::string content,
                                          Time modTime) {
  std::lock_guard keyGuard(keyLock(key));
  if (auto st = Store->PutObject(key, std::move(content), modTime); !st) return st;
  std::lock_guard guard(lock_);
  if (!updatedObjects_) updatedObjects_.emplace();
  (*updatedObjects_)[key] = true;
  cond_.notify_all();
  return {};
}

Status ResyncFilterObjectStore::DeleteObject(const std::string& key) {
  // Taken before the delete: a copy written elsewhere while it runs counts
  // as newer than the delete.
  const Time when = clock_->Now();
  std::lock_guard keyGuard(keyLock(key));
  if (auto st = Store->DeleteObject(key); !st) return st;
  std::lock_guard guard(lock_);
  if (!deletedObjects_) deletedObjects_.emplace();
  (*deletedObjects_)[key] = when;
  cond_.notify_all();
  return {};
}

void ResyncFilterObjectStore::StartResyncProcess() {
  std::lock_guard guard(lock_);
  if (started_) return;
  started_ = true;
  fullResyncTrigger_ = true;
  if (Controller.PeerStores.size() <= 1) return;
  if (FullResyncInterval.ns >= 0) {
    const Duration period =
        FullResyncInterval.ns == 0 ? Duration{60 * Duration::kSecond} : FullResyncInterval;
    ticker_ = std::thread([this, period] { ticker(period); });
  }
  worker_ = std::thread([this] { worker(); });
}

void ResyncFilterObjectStore::StopResyncProcess() {
  std::lock_guard guard(lock_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  cond_.notify_all();
}

ResyncProcessStatus ResyncFilterObjectStore::ProcessStatus() const {
  std::lock_guard guard(lock_);
  return ResyncProcessStatus{started_,
                             stopped_,
                             waiting_,
                             lastResyncStatus_,
                             lastResyncTime_,
                             resyncCounter_,
                             lastFullResyncStatus_,
                             lastWasFull_,
                             fullResyncCounter_,
                             failedFullResyncCounter_};
}

bool ResyncFilterObjectStore::FullResyncCompleted() const {
  std::lock_guard guard(lock_);
  return Controller.PeerStores.size() <= 1 || fullResyncDone_;
}

void ResyncFilterObjectStore::ticker(Duration period) {
  std::unique_lock guard(lock_);
  for (;;) {
    // Wakes early only to end: joining the owner never waits a period.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(period.ns);
    if (cond_.wait_until(guard, deadline, [this] { return stopped_; })) return;
    fullResyncTrigger_ = true;
    cond_.notify_all();
  }
}

void ResyncFilterObjectStore::worker() {
  std::optional<ResyncStatus> finished;  // the pass not published yet
  Time finishedStart{};
  bool finishedFull = false;
  std::unique_lock guard(lock_);
  for (;;) {
    waiting_ = true;
    if (finished) {
      if (finishedFull && !finished->Err) fullResyncDone_ = true;
      lastWasFull_ = finishedFull;
      if (finishedFull) {
        lastFullResyncStatus_ = *finished;
        ++fullResyncCounter_;
        if (Failed(*finished)) ++failedFullResyncCounter_;
      }
      lastResyncStatus_ = std::move(*finished);
      lastResyncTime_ = finishedStart;
      ++resyncCounter_;
      finished.reset();
    }
    cond_.wait(guard, [this] {
      return fullResyncTrigger_ || stopped_ || (updatedObjects_ && !updatedObjects_->empty()) ||
             (deletedObjects_ && !deletedObjects_->empty());
    });
    waiting_ = false;
    if (stopped_) return;
    std::optional<UpdatedObjects> updated = std::exchange(updatedObjects_, std::nullopt);
    std::optional<DeletedObjects> deleted = std::exchange(deletedObjects_, std::nullopt);
    const bool full = std::exchange(fullResyncTrigger_, false);
    guard.unlock();

    // Passes run outside the lock: what is written meanwhile is noted for
    // the next one.
    const bool noted = (updated && !updated->empty()) || (deleted && !deleted->empty());
    if (full) {
      finishedStart = clock_->Now();
      // A full pass knows nothing of deletes: the keys noted before it are
      // passed on first, or a delete that met a tick would be undone by
      // the copies the others still hold.
      std::optional<ResyncStatus> partial;
      if (noted) {
        partial =
            Controller.ResyncPartial(updated ? &*updated : nullptr, deleted ? &*deleted : nullptr);
      }
      finished = Controller.Resync();
      if (partial) mergeInto(*finished, std::move(*partial));
      finishedFull = true;
    } else if (noted) {
      finishedStart = clock_->Now();
      finished =
          Controller.ResyncPartial(updated ? &*updated : nullptr, deleted ? &*deleted : nullptr);
      finishedFull = false;
    }
    guard.lock();
  }
}

}  // namespace nuvra::object_store
