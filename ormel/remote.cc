/*
 * Guards one process-wide remote client with a mutex and hands out shared pointers, so a replaced
 * client lives while callers hold it.
 */
#include "ormel/remote.h"

#include <mutex>

namespace nuvra::ormel {
namespace {

std::mutex clientMu;
std::shared_ptr<RemoteConfigClient> client;  // guarded by clientMu

}  // namespace

std::shared_ptr<RemoteConfigClient> SetRemoteConfigClient(
    std::shared_ptr<RemoteConfigClient> next) {
  std::lock_guard lock(clientMu);
  // Leaves the previous client in next for the return.
  std::swap(client, next);
  return next;
}

std::shared_ptr<RemoteConfigClient> GetRemoteConfigClient() {
  std::lock_guard lock(clientMu);
  return client;
}

}  // namespace nuvra::ormel
