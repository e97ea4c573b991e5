#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/http/server.h"

namespace nuvra::agent_store {

// The request context key under which the head's checks leave the role of
// the key that signed the request.
inline constexpr char kRoleContextKey[] = "nuvra-role";

// The server side of the protocol: authenticates every request by its
// signature, maps the key to its role, keeps each role to its keys and
// answers from Store. Roles are checked before the store is asked, so a key
// learns nothing about keys outside its role, not even whether they exist.
//
// A store failure of the kind ErrorKind::kUnavailable is answered 503, so
// that clients turn to another master instead of taking the answer as the
// store's content.
class RemoteStoreHandler {
 public:
  RemoteStoreHandler(std::vector<AccessKey> keys, std::shared_ptr<object_store::ObjectStore> store,
                     const Clock* clock = &SystemClock())
      : AccessKeys(std::move(keys)), Store(std::move(store)), clock_(clock) {}

  // Fixed for the handler's life.
  const std::vector<AccessKey> AccessKeys;
  // Must be safe for concurrent use.
  const std::shared_ptr<object_store::ObjectStore> Store;

  // One whole request, its body read: the checks of its head, then the
  // rest.
  http::ServerResponse Handle(http::ServerRequest req) const;
  // What the head alone decides, before any body is read: authentication,
  // the route, the role's rights, the key rule, and whether a PUT's body
  // can be read at all (one decimal Content-Length, no transfer or content
  // coding). nullopt: the request goes on to HandleRequest once its body
  // is here; the role is left in its context.
  std::optional<http::ServerResponse> HandleHead(http::ServerRequest& head) const;
  // The rest of a request whose head passed HandleHead.
  http::ServerResponse HandleRequest(const http::ServerRequest& req) const;

  // The handler's clock.
  object_store::Time now() const { return clock_->Now(); }

  // The role of the key that signed the request, checked against now.
  [[nodiscard]] Result<std::string> authenticate(const http::ServerRequest& req,
                                                 object_store::Time now) const;
  static bool canRead(std::string_view role, std::string_view key);

 private:
  http::ServerResponse handleListObjects(const http::ServerRequest& req,
                                         const std::string& role) const;
  http::ServerResponse handleObject(const std::string& key, const http::ServerRequest& req,
                                    const std::string& role) const;
  void handleObjectGetHead(const http::ServerRequest& req, http::ServerResponse& res,
                           object_store::SharedObject current,
                           std::optional<object_store::Time> ifModifiedSince) const;
  void handleObjectPut(const std::string& key, const http::ServerRequest& req,
                       http::ServerResponse& res) const;
  void handleObjectDelete(const std::string& key, http::ServerResponse& res) const;
  // A stored key that breaks the key rule is left out of listings; each
  // such key is logged once.
  void reportBadKey(const std::string& key, const Error& why) const;

  // Dates requests are checked against; the time of a PUT without one.
  const Clock* const clock_;
  mutable std::mutex reportedLock_;
  mutable std::set<std::string> reported_;  // guarded by reportedLock_
};

// The handler as an HTTP server's: heads are checked as they arrive; reads
// of one object are answered on the I/O thread, listings and writes (which
// walk the store's files and flush them to disk) on the server's workers.
std::shared_ptr<const http::ServerHandler> NewServerHandler(
    std::shared_ptr<const RemoteStoreHandler> handler);

// A conditional header's time in the Date form; nullopt when absent.
[[nodiscard]] Result<std::optional<object_store::Time>> getHeaderDate(
    const http::ServerRequest& req, const char* name);
// An entity tag: blanks trimmed, a "W/" and one pair of quotes dropped.
std::string getHeaderETag(const http::ServerRequest& req, const char* name);

}  // namespace nuvra::agent_store
