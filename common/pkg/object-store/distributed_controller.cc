/*
 * Brings one master's store into line with its peers by building a fresh Pass for each call, so
 * stall marks and collected errors last for one pass. The pass first gathers what every store
 * holds of each key, then settles the keys one by one. Files owned by this master are pushed out,
 * while other files are pulled in, or pushed or deleted when a partial pass asks for it. If
 * gathering from a peer failed, discovery files are refreshed last from the shared endpoints. An
 * error handed back by a per-key step comes from the own store and ends the pass.
 */
#include "common/pkg/object-store/distributed_controller.h"

#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <set>

#include "base/format.h"
#include "common/pkg/util/errors.h"

namespace nuvra::object_store {
namespace {

// The whole string must be consumed and fit an int64. "13" gives 13, while "9223372036854775808",
// one above the maximum, gives -1, the same answer as for a file without an owner.
int64_t ordinalOf(const std::string& digits) {
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end) return -1;
  return value;
}

// Whether a is the later version of one object: the later modification
// time, and at the same time the greater content digest. Copies of one
// content at one time are equal, so the first of them keeps winning a tie.
bool isNewer(const ObjectInfo& a, const ObjectInfo& b) {
  if (a.ModTime != b.ModTime) return a.ModTime > b.ModTime;
  return a.SHA256hash > b.SHA256hash;
}

// Times are left out on purpose: copies that differ only in modification time count as equal and
// are not written again.
bool sameContent(const ObjectInfo& a, const ObjectInfo& b) { return a.SHA256hash == b.SHA256hash; }

// The answer in place of a request to a store that timed out earlier in
// the pass; its master already holds the timeout among its errors.
const Error& stalledError() {
  static const Error err("not asked again in this pass after it timed out");
  return err;
}

// The match is by text, so the error has to arrive here unwrapped to be recognised.
bool isStalledError(const Error& err) { return err.text() == stalledError().text(); }

// What the masters hold of one key in one pass.
struct syncPeerObjects {
  // By master ordinal; absent where that master lacks the key or was not
  // asked.
  std::vector<std::optional<ObjectInfo>> peerObjects;
  // These three are filled in by a partial pass only. In a full pass they keep their defaults,
  // which sends syncSharedFile down its pulling branch.
  bool localUpdateRequested = false;
  bool localDeleteRequested = false;
  Time localDeleteTime{};
};

// One changed key of a partial pass.
struct updatedDeleted {
  bool updated = false;
  bool deleted = false;
  Time deletedTime{};
};

class Pass {
 public:
  explicit Pass(const DistributedController& c)
      : c_(c), n_(static_cast<int64_t>(c.PeerStores.size())), own_(c.CurrentMasterOrdinal) {}

  ResyncStatus run(const UpdatedObjects* updated, const DeletedObjects* deleted) {
    // Sized before any early return, so callers find one slot per master even when nothing is
    // done.
    status_.PeerSyncErrors.assign(c_.PeerStores.size(), std::nullopt);
    if (n_ < 2) return std::move(status_);
    if (own_ < 0 || own_ >= n_ || !c_.PeerStores[idx(own_)]) {
      status_.Err = Error("Store error: own local store is not available");
      return std::move(status_);
    }
    ownStore_ = c_.PeerStores[idx(own_)].get();

    const bool partial = updated != nullptr || deleted != nullptr;
    std::map<std::string, updatedDeleted> changes;
    if (partial) {
      if (updated != nullptr) {
        for (const auto& [key, flag] : *updated) {
          if (flag) changes[key] = updatedDeleted{.updated = true};
        }
      }
      if (deleted != nullptr) {
        for (const auto& [key, when] : *deleted) {
          // Assigning the whole entry replaces an update noted above, so a key in both sets ends
          // with updated false and deleted true.
          if (when != Time{}) changes[key] = updatedDeleted{.deleted = true, .deletedTime = when};
        }
      }
    }

    std::map<std::string, syncPeerObjects> records;
    // Sizes the vector on first use, so any ordinal is a valid index. References into the map stay
    // valid while other keys are added.
    auto recordOf = [&](const std::string& key) -> syncPeerObjects& {
      auto [it, made] = records.try_emplace(key);
      if (made) it->second.peerObjects.resize(c_.PeerStores.size());
      return it->second;
    };
    bool peerFailed = false;
    for (int64_t i = 0; i < n_; ++i) {
      ObjectStore* store = c_.PeerStores[idx(i)].get();
      if (store == nullptr) {
        addPeerError(i, Errorf("Peer member error: master %v is undefined during secrets sync", i));
        peerFailed = true;
        continue;
      }
      if (partial) {
        for (const auto& [key, change] : changes) {
          auto info = ask(*store, [&](ObjectStore& s) { return s.GetObjectInfo(key); });
          if (!info && !IsNotExist(info.error())) {
            if (i == own_) return abort(info.error());
            addPeerError(i, info.error());
            peerFailed = true;
            // Goes on to the next key. After a timeout the remaining keys of this store are
            // answered by ask without a request.
            continue;
          }
          // The own store gets a record even for a key it lacks: a file deleted here is absent
          // here, yet the delete must still reach the loop below.
          if (info || i == own_) {
            syncPeerObjects& rec = recordOf(key);
            rec.localUpdateRequested = change.updated;
            rec.localDeleteRequested = change.deleted;
            rec.localDeleteTime = change.deletedTime;
            if (info) rec.peerObjects[idx(i)] = *info;
          }
        }
      } else {
        auto list = ask(*store, [](ObjectStore& s) { return s.ListObjects(""); });
        if (!list) {
          if (i == own_) return abort(list.error());
          addPeerError(i, list.error());
          peerFailed = true;
          continue;
        }
        for (auto& info : *list) {
          // A key no store may take again (kept from before the rule, or
          // put there by hand) is reported and left alone; the rest of
          // the pass goes on.
          if (auto st = isValidRelPath(info.Name); !st) {
            addPeerError(i, Errorf("Store error: the key %q breaks the key rule: %v", info.Name,
                                   st.error().text()));
            // peerFailed stays unset, so a bad key alone does not start the discovery refresh.
            continue;
          }
          const std::string name = info.Name;
          recordOf(name).peerObjects[idx(i)] = std::move(info);
        }
      }
    }

    for (const auto& [key, rec] : records) {
      // own_ was checked to be at least 0, so the -1 of an ownerless file never matches it and
      // such files take the shared path.
      const int64_t owner = FileOwnerMaster(key);
      std::optional<Error> err =
          owner == own_ ? syncOwnFile(key, rec) : syncSharedFile(key, rec, owner);
      if (err) return abort(*err);
    }
    // The flag reflects failures while gathering, not failed pushes or deletes in the loop above.
    if (peerFailed) {
      if (auto err = refreshDiscoveryFiles()) return abort(*err);
    }
    return std::move(status_);
  }

 private:
  static size_t idx(int64_t i) { return static_cast<size_t>(i); }

  ResyncStatus abort(Error err) {
    status_.Err = std::move(err);
    return std::move(status_);
  }

  void addPeerError(int64_t i, const Error& err) {
    if (isStalledError(err)) return;
    auto& slot = status_.PeerSyncErrors[idx(i)];
    slot = util::AppendErrors(slot, err);
  }
  void addDiscoveryError(const Error& err) {
    if (isStalledError(err)) return;
    status_.DiscoveryStoreErrors = util::AppendErrors(status_.DiscoveryStoreErrors, err);
  }

  // Calls a remote store, unless it timed out earlier in this pass.
  template <class Call>
  auto ask(ObjectStore& store, Call call) -> decltype(call(store)) {
    // Marks are kept by store address, and peers and shared endpoints use the same set.
    if (stalled_.contains(&store)) return std::unexpected(stalledError());
    auto result = call(store);
    // Other errors leave no mark: a peer that refuses connections is tried again for the next key,
    // while one that timed out is not.
    if (!result && result.error().Is(ErrorKind::kTimeout)) stalled_.insert(&store);
    return result;
  }

  // Needs from.Info to be set. Passing on the source's modification time keeps copies comparable
  // across masters; a time of writing would make each copy look newer than its source.
  Status put(ObjectStore& store, const std::string& key, const Object& from) {
    return ask(store,
               [&](ObjectStore& s) { return s.PutObject(key, from.Content, from.Info->ModTime); });
  }
  Status remove(ObjectStore& store, const std::string& key) {
    return ask(store, [&](ObjectStore& s) { return s.DeleteObject(key); });
  }

  // This master's own file: its copy, or its absence, is the truth.
  std::optional<Error> syncOwnFile(const std::string& key, const syncPeerObjects& rec) {
    // Read afresh instead of taken from the record, since the push needs the content and the file
    // may have changed since it was listed.
    auto local = ownStore_->GetObject(key);
    if (!local && !IsNotExist(local.error())) return local.error();
    const bool haveLocal = local.has_value() && local->Info.has_value();
    bool failed = false;
    for (int64_t i = 0; i < n_; ++i) {
      if (i == own_) continue;
      ObjectStore* store = c_.PeerStores[idx(i)].get();
      if (store == nullptr) {
        failed = true;
        continue;
      }
      const auto& theirs = rec.peerObjects[idx(i)];
      if (!haveLocal) {
        if (!theirs) continue;
        if (auto st = remove(*store, key); !st && !IsNotExist(st.error())) {
          addPeerError(i, st.error());
          failed = true;
        }
      } else if (!theirs || !sameContent(*theirs, *local->Info)) {
        if (auto st = put(*store, key, *local); !st) {
          addPeerError(i, st.error());
          failed = true;
        }
      }
    }
    if (!failed) return std::nullopt;
    // A master that could not take the file may still find it through the
    // shared endpoints.
    for (const auto& d : c_.DiscoveryStores) {
      if (!d) continue;
      if (haveLocal) {
        if (auto st = put(*d, key, *local); !st) addDiscoveryError(st.error());
      } else if (auto st = remove(*d, key); !st && !IsNotExist(st.error())) {
        addDiscoveryError(st.error());
      }
    }
    return std::nullopt;
  }

  // Every other file: the owner's copy when it has an owner, otherwise the
  // newest copy; a local delete spreads only over older copies.
  std::optional<Error> syncSharedFile(const std::string& key, const syncPeerObjects& rec,
                                      int64_t owner) {
    auto localInfo = ownStore_->GetObjectInfo(key);
    if (!localInfo && !IsNotExist(localInfo.error())) return localInfo.error();
    const std::optional<ObjectInfo> local =
        localInfo ? std::optional<ObjectInfo>(*localInfo) : std::nullopt;
    // An ordinal outside the cluster counts as no owner: with three masters,
    // discovery-master-7.yaml is settled by the newest copy.
    const bool ownerValid = owner >= 0 && owner < n_;

    if (rec.localDeleteRequested) {
      // The key exists here again, so it was written after the noted delete and that delete no
      // longer applies.
      if (local) return std::nullopt;
      Time reference{};
      if (ownerValid) {
        if (const auto& theirs = rec.peerObjects[idx(owner)]) reference = theirs->ModTime;
      } else {
        for (int64_t i = 0; i < n_; ++i) {
          const auto& theirs = rec.peerObjects[idx(i)];
          if (i != own_ && theirs && theirs->ModTime > reference) reference = theirs->ModTime;
        }
      }
      // Strictly later, so a copy dated exactly at the delete survives. For an ownerless file
      // deleted at 10:00 with peer copies of 9:00 and 10:01, the reference is 10:01 and nothing is
      // removed, not even the 9:00 copy.
      if (rec.localDeleteTime > reference) {
        for (int64_t i = 0; i < n_; ++i) {
          ObjectStore* store = c_.PeerStores[idx(i)].get();
          if (store == nullptr) continue;
          auto st = i == own_ ? store->DeleteObject(key) : remove(*store, key);
          if (!st && !IsNotExist(st.error())) addPeerError(i, st.error());
        }
      }
      return std::nullopt;
    }

    if (ownerValid) {
      const auto& theirs = rec.peerObjects[idx(owner)];
      if (theirs && local && sameContent(*theirs, *local)) return std::nullopt;
      ObjectStore* ownerStore = c_.PeerStores[idx(owner)].get();
      // The owner's copy replaces the local one whatever their times. If it cannot be read,
      // control falls through to the copies on the remaining masters.
      if (theirs && ownerStore != nullptr) {
        auto got = ask(*ownerStore, [&](ObjectStore& s) { return s.GetObject(key); });
        if (got && got->Info) {
          const Time modTime = got->Info->ModTime;
          if (auto st = ownStore_->PutObject(key, std::move(got->Content), modTime); !st) {
            return st.error();
          }
          return std::nullopt;
        }
      }
    }

    // Leaves out a valid owner as well, so a local change to another master's file is never pushed
    // to that master.
    auto isCandidate = [&](int64_t i) {
      return i != own_ && !(ownerValid && i == owner) && c_.PeerStores[idx(i)] != nullptr;
    };
    // With copies dated 5, 5 and 3 on masters 1, 2 and 3 and equal content in the first two,
    // master 1 is chosen: master 2 is not strictly newer.
    std::optional<int64_t> newest;
    for (int64_t i = 0; i < n_; ++i) {
      const auto& theirs = rec.peerObjects[idx(i)];
      if (!isCandidate(i) || !theirs) continue;
      if (!newest || isNewer(*theirs, *rec.peerObjects[idx(*newest)])) newest = i;
    }

    if (rec.localUpdateRequested) {
      auto got = ownStore_->GetObject(key);
      // A file that vanished after its update was noted leaves nothing to push.
      if (!got) return IsNotExist(got.error()) ? std::nullopt : std::optional(got.error());
      if (!got->Info) return std::nullopt;
      // An equal copy stops the push too. Masters that still lack the file can pull it in their
      // own full pass.
      if (newest && !isNewer(*got->Info, *rec.peerObjects[idx(*newest)])) return std::nullopt;
      for (int64_t i = 0; i < n_; ++i) {
        const auto& theirs = rec.peerObjects[idx(i)];
        if (!isCandidate(i) || (theirs && sameContent(*theirs, *got->Info))) continue;
        if (auto st = put(*c_.PeerStores[idx(i)], key, *got); !st) addPeerError(i, st.error());
      }
      return std::nullopt;
    }

    if (!newest) return std::nullopt;
    auto got = ask(*c_.PeerStores[idx(*newest)], [&](ObjectStore& s) { return s.GetObject(key); });
    if (!got) {
      addPeerError(*newest, got.error());
      return std::nullopt;
    }
    if (!got->Info) return std::nullopt;
    // Looked up again because a local write may land while the remote copy is being fetched. Going
    // by the earlier lookup could overwrite that newer write with an older copy.
    auto now = ownStore_->GetObjectInfo(key);
    if (!now && !IsNotExist(now.error())) return now.error();
    if (now && (sameContent(*now, *got->Info) || !isNewer(*got->Info, *now))) return std::nullopt;
    const Time modTime = got->Info->ModTime;
    if (auto st = ownStore_->PutObject(key, std::move(got->Content), modTime); !st) {
      return st.error();
    }
    return std::nullopt;
  }

  // After a peer failed: the other masters' discovery files as the shared
  // endpoints hold them, where newer than the local copies.
  std::optional<Error> refreshDiscoveryFiles() {
    // Covers every other master, including those that answered. A newer shared copy can thus
    // replace what the owner just supplied, until a later pass takes the owner's copy again.
    for (int64_t i = 0; i < n_; ++i) {
      if (i == own_) continue;
      const std::string key = Sprintf("data/master/discovery-master-%v.yaml", i);
      auto localInfo = ownStore_->GetObjectInfo(key);
      if (!localInfo && !IsNotExist(localInfo.error())) return localInfo.error();
      std::optional<Object> best;
      for (const auto& d : c_.DiscoveryStores) {
        if (!d) continue;
        auto got = ask(*d, [&](ObjectStore& s) { return s.GetObject(key); });
        if (!got || !got->Info) continue;
        if (localInfo && sameContent(*got->Info, *localInfo)) continue;
        if (!best || isNewer(*got->Info, *best->Info)) best = std::move(*got);
      }
      // With a local copy of 9:00 and endpoints offering 10:00 and 9:01, the 10:00 copy is stored;
      // a local copy of 10:30 would stay.
      if (!best || (localInfo && !isNewer(*best->Info, *localInfo))) continue;
      const Time modTime = best->Info->ModTime;
      if (auto st = ownStore_->PutObject(key, std::move(best->Content), modTime); !st) {
        return st.error();
      }
    }
    return std::nullopt;
  }

  const DistributedController& c_;
  const int64_t n_;
  const int64_t own_;
  // Borrowed from PeerStores, which keeps the store alive; set in run once the own entry is known
  // to exist.
  ObjectStore* ownStore_ = nullptr;
  // Moved out when run returns, so a Pass serves a single run.
  ResyncStatus status_;
  // Remote stores that timed out in this pass.
  std::set<const ObjectStore*> stalled_;
};

}  // namespace

int64_t FileOwnerMaster(std::string_view key) {
  static const RE2 discovery(R"((^|/)discovery-master-(0|[1-9]\d*)\.yaml$)");
  // The optional name may itself hold dashes: status-master-a-b-5.yaml splits into "a-b-" and 5.
  // In status-master-agent-01.yaml the digits after the last dash start with 0, so nothing
  // matches.
  static const RE2 status(R"((^|/)status-master-(.+-)?(0|[1-9]\d*)\.yaml$)");
  const re2::StringPiece in(key.data(), key.size());
  std::string lead;
  std::string name;
  std::string number;
  if (RE2::PartialMatch(in, discovery, &lead, &number)) return ordinalOf(number);
  if (RE2::PartialMatch(in, status, &lead, &name, &number)) return ordinalOf(number);
  return -1;
}

ResyncStatus DistributedController::Resync() { return ResyncPartial(nullptr, nullptr); }

ResyncStatus DistributedController::ResyncPartial(const UpdatedObjects* updated,
                                                  const DeletedObjects* deleted) {
  return Pass(*this).run(updated, deleted);
}

}  // namespace nuvra::object_store
