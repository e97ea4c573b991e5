#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timing.h"
#include "platform/azureapi/auth.h"
#include "platform/http/client.h"
#include "platform/http/retry.h"
#include "platform/oauth2/token.h"

namespace nuvra::azureapi {

// A failure Resource Manager reported: the answer's status and its error
// document {"error": {"code", "message"}}.
struct ApiError {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Code;
  std::string Message;
};
// "Resource Manager answered <status>: Code="<code>" Message="<message>"";
// 404 has the kind kNotExist.
Error ToError(const ApiError& e);

struct ResourceManagerOptions {
  std::string Endpoint = kResourceManagerEndpoint;
  std::shared_ptr<oauth2::TokenSource> Token;
  std::shared_ptr<http::Client> Client;  // null: a client of its own
  // Throttled (429) and failed (5xx) calls are tried again.
  http::RetryOptions Retry;
  // A long-running operation is polled this often, for at most PollBound.
  Duration PollInterval{60 * Duration::kSecond};
  Duration PollBound{15 * Duration::kMinute};
  Timing Time;
};

// A long-running operation that a PUT started: where its state is read.
struct Operation {
  std::string ResourceURL;        // the resource the PUT named
  std::string AsyncOperationURL;  // the answer's Azure-AsyncOperation, if any
  std::string LocationURL;        // the answer's Location, if any
  bool Done = false;              // the PUT's answer already ended it
  std::optional<Error> Failure;   // ... with this failure
};

// Calls of Resource Manager with a bearer token from the token source.
// Safe for concurrent use.
class ResourceManagerClient {
 public:
  // Refuses an endpoint that is no http(s) URL and a missing token source.
  [[nodiscard]] static Result<std::shared_ptr<ResourceManagerClient>> New(
      ResourceManagerOptions options);

  // The answer to method <Endpoint><path>?api-version=<apiVersion>&<query>
  // with a JSON body when body is set; any answer but 2xx is ToError of it.
  // Each segment of path must already be escaped (EscapePath).
  [[nodiscard]] Result<http::Response> Send(
      std::string_view method, std::string_view path, std::string_view apiVersion,
      const std::vector<std::pair<std::string, std::string>>& query = {},
      const std::optional<nlohmann::json>& body = std::nullopt) const;

  // GET of a resource as its JSON document.
  [[nodiscard]] Result<nlohmann::json> Get(
      std::string_view path, std::string_view apiVersion,
      const std::vector<std::pair<std::string, std::string>>& query = {}) const;

  // A PUT that may run on after its answer (create or update).
  [[nodiscard]] Result<Operation> BeginPut(std::string_view path, std::string_view apiVersion,
                                           const nlohmann::json& body) const;

  // Polls the operation every PollInterval until it has ended, and fails
  // when it ended in failure or when it has not ended within PollBound.
  // The addresses polled must be on the endpoint's host: the token is
  // never sent anywhere else.
  [[nodiscard]] Status WaitForCompletion(const Operation& operation) const;

  const ResourceManagerOptions& options() const { return options_; }

 private:
  explicit ResourceManagerClient(ResourceManagerOptions options);
  [[nodiscard]] Result<http::Response> sendURL(std::string_view method, const std::string& target,
                                               const std::optional<nlohmann::json>& body) const;
  // One look at the operation: done (with a failure when it failed) or not.
  [[nodiscard]] Result<bool> poll(const Operation& operation) const;

  ResourceManagerOptions options_;
  std::string origin_;
};

// One path segment as Resource Manager paths carry it: every byte but the
// unreserved ones percent-encoded, so that a name cannot add a segment.
std::string EscapePath(std::string_view segment);

// Whether a provisioning or operation state ends the operation, and
// whether it ended well (case does not count).
bool TerminalState(std::string_view state);
bool SucceededState(std::string_view state);

}  // namespace nuvra::azureapi
