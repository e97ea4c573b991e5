#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/pkg/object-store/object_store.h"

// The behaviour that every ObjectStore shares, as one value-parameterised
// suite. A store's test binary links testing_object_store_contract and
// instantiates the suite with one factory per store set-up:
//
//   INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreContractTest,
//                            ::testing::Values(StoreFactory{"InMem", [] {...}}),
//                            ContractCaseName);
//
// Passing ContractCaseName is required: it is what links the suite in.
namespace nuvra::object_store::contract {

// Where a back end may differ from the in-memory and directory stores.
struct StoreTraits {
  // PutObject records the given modification time (otherwise its own).
  bool keeps_mod_time = true;
  // The precision of the recorded modification time.
  std::chrono::nanoseconds mod_time_resolution{1};
  // SHA256hash is filled in on reads.
  bool keeps_sha256 = true;
  // ETag is the SHA-256 of the content.
  bool etag_is_sha256 = true;
  // Writing the same content again keeps the ETag.
  bool etag_follows_content = true;
  // The store hands out entity tags; without them ETag stays empty and
  // every conditional read returns the content.
  bool keeps_etag = true;
  // Deleting a missing key gives the not-exist error.
  bool delete_missing_is_not_exist = true;
  // Prefixes that end in the middle of a path element match the keys that
  // continue it (false where a prefix is taken as a folder).
  bool prefix_matches_mid_element = true;
};

struct StoreFactory {
  // The case name in test output: letters, digits and "_" only.
  std::string name;
  // A new, empty store for each test; it is closed at the end of the test.
  std::function<std::shared_ptr<ObjectStore>()> make;
  StoreTraits traits{};
  // When set and it answers a reason, the set-up cannot run on this
  // machine (a peer program is missing) and the cases skip with it.
  std::function<std::string()> unavailable{};
};

class ObjectStoreContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;

  ObjectStore& store() { return *store_; }
  const StoreTraits& traits() const { return GetParam().traits; }

  std::shared_ptr<ObjectStore> store_;
};

// Puts every key (with its own name as content) from a few threads at
// once, for tests that need a store with many objects; fails the test on
// the first refusal.
void PutAll(ObjectStore& store, const std::set<std::string>& keys);

std::string ContractCaseName(const ::testing::TestParamInfo<StoreFactory>& info);

}  // namespace nuvra::object_store::contract
