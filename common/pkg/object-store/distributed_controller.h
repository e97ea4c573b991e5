#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/object-store/object_store.h"
#include "common/pkg/object-store/resync.h"

namespace nuvra::object_store {

// The ordinal of the master that owns key, or -1: a master's discovery file
// ("discovery-master-<n>.yaml") and its status files
// ("status-master-[<name>-]<n>.yaml") belong to master n, wherever they lie;
// a number with a leading zero, one too large for an int64, or a name glued
// to a character other than "/" belongs to nobody.
int64_t FileOwnerMaster(std::string_view key);

// Keys written on this master (flag true) and keys deleted on it, with the
// time of the delete.
using UpdatedObjects = std::map<std::string, bool>;
using DeletedObjects = std::map<std::string, Time>;

// Brings this master's store and the other masters' stores into agreement,
// one pass at a time. A file that names its owning master is the owner's
// truth; every other file goes to the newest copy, where "newest" orders by
// modification time and, between copies of one time with different
// contents, by the greater SHA-256, so that such copies settle on one
// content on every master instead of each master keeping its own.
struct DistributedController {
  // This master's ordinal, an index into PeerStores.
  int64_t CurrentMasterOrdinal = 0;
  // One store per master ordinal; the own entry is this master's local
  // store. A null entry is a master for which no store is known.
  std::vector<std::shared_ptr<ObjectStore>> PeerStores;
  // Stores that reach some master through endpoints of no particular
  // master; used only when a peer failed.
  std::vector<std::shared_ptr<ObjectStore>> DiscoveryStores;

  // A full pass over every object.
  [[nodiscard]] ResyncStatus Resync();
  // With both sets null a full pass; otherwise a partial pass over exactly
  // the keys flagged true in updated and the keys with a delete time set in
  // deleted (a key in both counts as deleted).
  //
  // Peer failures never end a pass: they are joined into the master's entry
  // of PeerSyncErrors and the pass goes on. A peer request that timed out
  // marks that store as stalled for the rest of the pass: it is not asked
  // again until the next pass, so one stalled master holds a pass up for
  // one time limit, not one per key. A failure of the own store ends the
  // pass with Err.
  [[nodiscard]] ResyncStatus ResyncPartial(const UpdatedObjects* updated,
                                           const DeletedObjects* deleted);
};

}  // namespace nuvra::object_store
