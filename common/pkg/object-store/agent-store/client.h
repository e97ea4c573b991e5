#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/pkg/object-store/agent-store/protocol.h"
#include "common/pkg/object-store/object_store.h"
#include "platform/http/client.h"

namespace nuvra::agent_store {

// The most of an answer's body the client reads: the cap the server puts on
// the bodies it takes, so that a peer cannot make an agent hold more.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// One master's store over HTTPS: every operation is one signed request.
// Nothing is retried here; fail-over between masters is MultiStore's, which
// tells a refusal (IsPermission) from a server it could not reach.
class RemoteStoreClient : public object_store::NoopCloser {
 public:
  RemoteStoreClient() = default;
  RemoteStoreClient(std::string endpoint, agent_store::AccessKey key,
                    std::shared_ptr<http::Client> client = nullptr)
      : Endpoint(std::move(endpoint)), AccessKey(std::move(key)), HTTPClient(std::move(client)) {}

  // "https://<address>:<port>/secret-store".
  std::string Endpoint;
  agent_store::AccessKey AccessKey;
  // The builders set one that trusts the store's certificates; when absent
  // the first request makes one with the platform's defaults.
  std::shared_ptr<http::Client> HTTPClient;
  // The time every request is dated with.
  const Clock* clock = &SystemClock();
  // A longer answer fails the operation, read no further.
  size_t maxAnswerBytes = kMaxAnswerBytes;

  [[nodiscard]] Status DeleteObject(const std::string& key) override;
  [[nodiscard]] Result<object_store::Object> GetObject(const std::string& key) override;
  [[nodiscard]] Result<object_store::Object> GetObjectIfModified(const std::string& key,
                                                                 const std::string& etag) override;
  [[nodiscard]] Result<object_store::ObjectInfo> GetObjectInfo(const std::string& key) override;
  [[nodiscard]] Result<std::vector<object_store::ObjectInfo>> ListObjects(
      const std::string& prefix) override;
  [[nodiscard]] Status PutObject(const std::string& key, std::string content,
                                 object_store::Time modTime) override;

 private:
  // Sends the request to the key's URL (the list's when key is null),
  // dated and signed with the client's key.
  [[nodiscard]] Result<http::Response> send(http::Request request, const std::string* key,
                                            std::string rawQuery, std::string_view payloadHash);
  // Signs the request and sets its "Authorization" header; a signing
  // error is returned and the request is not to be sent.
  [[nodiscard]] Status prepareAuthorization(http::Request& request, const std::string& path,
                                            const std::string& rawQuery,
                                            std::string_view payloadHash) const;
  std::shared_ptr<http::Client> client();

  std::mutex clientLock_;  // guards the creation of a missing HTTPClient
};

// nullopt for a status from 200 to 299; otherwise "Error response status
// code <n>(<status>): <body>", where an empty 401 body reads
// "Authorization error: Access denied". A 401 has the permission kind.
std::optional<Error> convertHTTPStatusToError(const http::Response& response);

}  // namespace nuvra::agent_store
