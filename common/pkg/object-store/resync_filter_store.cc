#include "common/pkg/object-store/resync_filter_store.h"

#include <chrono>

namespace nuvra::object_store {

ResyncFilterObjectStore::ResyncFilterObjectStore(ResyncSettings settings, const Clock* clock)
    : Store(std::move(settings.Store)),
      Controller{settings.CurrentMasterOrdinal, std::move(settings.PeerStores),
                 std::move(settings.DiscoveryStores)},
      FullResyncInterval(settings.FullResyncInterval),
      clock_(clock) {}

ResyncFilterObjectStore::~ResyncFilterObjectStore() {
  StopResyncProcess();
  if (ticker_.joinable()) ticker_.join();
  if (worker_.joinable()) worker_.join();
}

Status ResyncFilterObjectStore::PutObject(const std::string& key, std::string content,
                                          Time modTime) {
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
  return ResyncProcessStatus{started_,          stopped_,        waiting_,
                             lastResyncStatus_, lastResyncTime_, resyncCounter_};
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
    if (full) {
      finishedStart = clock_->Now();
      finished = Controller.Resync();
      finishedFull = true;
    } else if ((updated && !updated->empty()) || (deleted && !deleted->empty())) {
      finishedStart = clock_->Now();
      finished =
          Controller.ResyncPartial(updated ? &*updated : nullptr, deleted ? &*deleted : nullptr);
      finishedFull = false;
    }
    guard.lock();
  }
}

}  // namespace nuvra::object_store
