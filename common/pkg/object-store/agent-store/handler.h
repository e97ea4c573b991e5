#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/object_store.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nuvra::http {
class TLSServer;
}

namespace nuvra::agent_store {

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

  // One whole request, its body read.
  void Handle(const httplib::Request& req, httplib::Response& res) const;
  // The handler's clock.
  object_store::Time now() const { return clock_->Now(); }

  // The role of the key that signed the request, checked against now.
  [[nodiscard]] Result<std::string> authenticate(const httplib::Request& req,
                                                 object_store::Time now) const;
  static bool canRead(std::string_view role, std::string_view key);

  // Everything after authentication; with bodyRead false a PUT stops once
  // it is allowed and returns false: its body is to be read first.
  bool route(const httplib::Request& req, httplib::Response& res, const std::string& role,
             bool bodyRead) const;

 private:
  void handleListObjects(const httplib::Request& req, httplib::Response& res,
                         const std::string& role) const;
  void handleObject(const std::string& key, const httplib::Request& req, httplib::Response& res,
                    const std::string& role) const;
  void handleObjectGetHead(const httplib::Request& req, httplib::Response& res,
                           object_store::Object current,
                           std::optional<object_store::Time> ifModifiedSince) const;
  void handleObjectPut(const std::string& key, const httplib::Request& req,
                       httplib::Response& res) const;
  void handleObjectDelete(const std::string& key, httplib::Response& res) const;

  // Dates requests are checked against; the time of a PUT without one.
  const Clock* const clock_;
};

// Serves handler on server. Requests are authenticated from their head; a
// body is read only for an allowed PUT (and is refused above the server's
// cap with 413).
void ServeOn(std::shared_ptr<const RemoteStoreHandler> handler, http::TLSServer& server);

// A conditional header's time in the Date form; nullopt when absent.
[[nodiscard]] Result<std::optional<object_store::Time>> getHeaderDate(const httplib::Request& req,
                                                                      const char* name);
// An entity tag: blanks trimmed, a "W/" and one pair of quotes dropped.
std::string getHeaderETag(const httplib::Request& req, const char* name);

}  // namespace nuvra::agent_store
