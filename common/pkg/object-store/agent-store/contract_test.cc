// The store contract, spoken over the wire: a client talks to the real
// handler over TLS on loopback, and the handler serves an in-memory or a
// directory store.

#include "common/pkg/object-store/agent-store/test_server.h"
#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/in_mem_store.h"
#include "testing/object-store-contract/object_store_contract.h"

namespace nuvra::agent_store {
namespace {

using object_store::contract::ContractCaseName;
using object_store::contract::ObjectStoreContractTest;
using object_store::contract::StoreFactory;

// A client that owns the server it talks to.
std::shared_ptr<object_store::ObjectStore> OverTLS(
    std::shared_ptr<object_store::ObjectStore> served) {
  struct Owned {
    explicit Owned(std::shared_ptr<object_store::ObjectStore> s) : server(std::move(s)) {}
    testing::ServedStore server;
    std::shared_ptr<RemoteStoreClient> client = server.Client(testing::kMasterKey);
  };
  auto owned = std::make_shared<Owned>(std::move(served));
  return std::shared_ptr<object_store::ObjectStore>(owned, owned->client.get());
}

INSTANTIATE_TEST_SUITE_P(
    Remote, ObjectStoreContractTest,
    ::testing::Values(StoreFactory{"ServingInMemStore",
                                   [] {
                                     return OverTLS(std::make_shared<object_store::InMemStore>());
                                   }},
                      StoreFactory{"ServingFSLocalStore",
                                   [] {
                                     struct Owned {
                                       testutil::TempDir dir;
                                       object_store::FSLocalStore store{dir.path()};
                                     };
                                     auto owned = std::make_shared<Owned>();
                                     return OverTLS(std::shared_ptr<object_store::ObjectStore>(
                                         owned, &owned->store));
                                   }}),
    ContractCaseName);

}  // namespace
}  // namespace nuvra::agent_store
