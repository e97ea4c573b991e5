#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "common/pkg/object-store/object_store.h"

namespace nuvra::object_store {

// The outcome of one replication pass between the masters' stores.
struct ResyncStatus {
  // The failure that ended the pass early.
  std::optional<nuvra::Error> Err;
  // One entry per master ordinal.
  std::vector<std::optional<nuvra::Error>> PeerSyncErrors;
  std::optional<nuvra::Error> DiscoveryStoreErrors;
};

// The state of a replication process, read under its lock.
struct ResyncProcessStatus {
  bool Started = false;
  bool Stopped = false;
  bool Waiting = false;
  ResyncStatus Last;
  Time LastResync{};
  uint64_t ResyncCounter = 0;
  // The last full pass: Last itself when LastWasFull, otherwise the one
  // before the partial passes that followed it.
  ResyncStatus LastFull;
  bool LastWasFull = false;
  // Full passes completed, and those among them that met any failure.
  uint64_t FullResyncCounter = 0;
  uint64_t FailedFullResyncCounter = 0;
};

// Whether a pass met any failure: its early end, a master's or a discovery
// store's.
bool Failed(const ResyncStatus& status);

// What a replication layer is made with.
struct ResyncSettings {
  // This master's own store.
  std::shared_ptr<ObjectStore> Store;
  int64_t CurrentMasterOrdinal = 0;
  // One store per master ordinal; the own entry is Store.
  std::vector<std::shared_ptr<ObjectStore>> PeerStores;
  // Stores reached through endpoints that belong to no master.
  std::vector<std::shared_ptr<ObjectStore>> DiscoveryStores;
  Duration FullResyncInterval{60 * Duration::kSecond};
};

// The store a master serves when the masters replicate between them: it
// answers from the own store and keeps it in step with the peers.
class ResyncingStore : public ObjectStore {
 public:
  virtual void StartResyncProcess() = 0;
  // Asks the process to end; does not wait for it.
  virtual void StopResyncProcess() = 0;
  virtual ResyncProcessStatus ProcessStatus() const = 0;
  // True once a full pass has run to its end (whatever single peers
  // answered): until then the own store may lack what the others hold.
  virtual bool FullResyncCompleted() const = 0;
};

}  // namespace nuvra::object_store
